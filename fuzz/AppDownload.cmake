velmora_fuzz_target(AppDownload SOURCES AppDownload.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpApp CmpSrv CmpSecureChannel SysDir SysMem SysCpuHandling SysExcept)
target_include_directories(AppDownload_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
