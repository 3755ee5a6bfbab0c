velmora_fuzz_target(VisuService SOURCES VisuService.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpVisuServer CmpApp SysDir SysMem)
target_include_directories(VisuService_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
