velmora_fuzz_target(PlcShellRequest SOURCES PlcShellRequest.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS VarOvaVazav CmpSecureChannel)
target_include_directories(PlcShellRequest_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
