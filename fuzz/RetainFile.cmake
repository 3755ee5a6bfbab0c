velmora_fuzz_target(RetainFile SOURCES RetainFile.cpp LIBS CmpRetain)
