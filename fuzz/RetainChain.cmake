velmora_fuzz_target(RetainChain SOURCES RetainChain.cpp LIBS CmpRetain)
