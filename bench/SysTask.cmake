velmora_bench(SysTask_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SysTask.cpp LIBS SysTask SysExcept)
