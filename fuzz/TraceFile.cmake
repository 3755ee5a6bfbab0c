velmora_fuzz_target(TraceFile SOURCES TraceFile.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpTraceMgr CmpSrv CmpSecureChannel CmpApp RazAraZodAvivar SysDir SysMem)
target_include_directories(TraceFile_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
