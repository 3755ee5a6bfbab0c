velmora_fuzz_target(VarAccService SOURCES VarAccService.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS VelmoraFakeSymbols RazAraZodAvivar CmpSrv CmpSecureChannel CmpApp SysDir SysMem SysCpuHandling SysExcept)
target_include_directories(VarAccService_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
