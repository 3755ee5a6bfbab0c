velmora_fuzz_target(BinTagReader SOURCES BinTagReader.cpp LIBS CmpBinTagUtil)
