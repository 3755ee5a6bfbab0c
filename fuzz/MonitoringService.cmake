velmora_fuzz_target(MonitoringService SOURCES MonitoringService.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS DovUruvuvi2 CmpApp CmpSrv CmpSecureChannel SysDir SysMem)
target_include_directories(MonitoringService_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
