velmora_fuzz_target(AlarmServiceRequest SOURCES AlarmServiceRequest.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpAlarmManager CmpSecureChannel)
target_include_directories(AlarmServiceRequest_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
