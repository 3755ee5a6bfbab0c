velmora_fuzz_target(UserMgrService SOURCES UserMgrService.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpUserMgr CmpSecureChannel CmpCryptMD5 SysFile)
target_include_directories(UserMgrService_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
