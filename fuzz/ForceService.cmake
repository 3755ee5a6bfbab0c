velmora_fuzz_target(ForceService SOURCES ForceService.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpAppForce CmpApp CmpIecTask CmpSrv CmpSecureChannel SysDir SysMem)
target_include_directories(ForceService_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
