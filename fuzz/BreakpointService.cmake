velmora_fuzz_target(BreakpointService SOURCES BreakpointService.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpAppBP CmpApp CmpIecTask CmpSrv CmpSecureChannel SysDir SysMem)
target_include_directories(BreakpointService_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
