velmora_fuzz_target(CoreDumpService SOURCES CoreDumpService.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpCoreDump CmpAppBP CmpApp CmpIecTask CmpSrv CmpSecureChannel SysDir SysMem)
target_include_directories(CoreDumpService_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
