velmora_fuzz_target(IoMgrService SOURCES IoMgrService.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpIoMgr CmpIoDrvIec CmpApp CmpSrv CmpSecureChannel SysMem)
target_include_directories(IoMgrService_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
