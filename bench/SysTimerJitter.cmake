velmora_bench(SysTimerJitter_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SysTimerJitter.cpp LIBS SysTimer CmpEventMgr)
