velmora_fuzz_target(AppService SOURCES AppService.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpApp CmpSrv CmpSecureChannel SysDir SysMem)
target_include_directories(AppService_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
