velmora_fuzz_target(FileTransferRequest SOURCES FileTransferRequest.cpp ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests/FakeChannelServer.cpp LIBS RarUvezIzezoruz CmpSecureChannel)
target_include_directories(FileTransferRequest_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Components/CmpSrv/tests)
