velmora_bench(SysMemData_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SysMemData.cpp LIBS SysMem)
