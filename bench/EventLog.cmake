velmora_bench(EventLog_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/EventLog.cpp LIBS CmpEventMgr CmpLog)
