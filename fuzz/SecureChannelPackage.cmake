velmora_fuzz_target(SecureChannelPackage SOURCES SecureChannelPackage.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS CmpSecureChannel CmpOpenSSL CmpSrv CmpBinTagUtil CmpEventMgr SysDir SysTarget)
target_include_directories(SecureChannelPackage_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
