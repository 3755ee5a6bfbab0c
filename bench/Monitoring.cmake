velmora_bench(Monitoring_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/Monitoring.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS VelmoraIecRuntime DovUruvuvi2 CmpSecureChannel)
target_include_directories(Monitoring_bench PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
