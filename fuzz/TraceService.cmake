velmora_fuzz_target(TraceService SOURCES TraceService.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpTraceMgr CmpSrv CmpSecureChannel CmpApp RazAraZodAvivar SysDir SysMem)
target_include_directories(TraceService_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
