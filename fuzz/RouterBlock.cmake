velmora_fuzz_target(RouterBlock SOURCES RouterBlock.cpp LIBS VelmoraFuzzNode)
