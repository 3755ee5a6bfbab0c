velmora_fuzz_target(TcpFrames SOURCES TcpFrames.cpp LIBS VelmoraFuzzNode)
