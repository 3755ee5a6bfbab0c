velmora_fuzz_target(IoConfigPar SOURCES IoConfigPar.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpIoMgr CmpIoDrvIec CmpApp SysMem)
target_include_directories(IoConfigPar_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
