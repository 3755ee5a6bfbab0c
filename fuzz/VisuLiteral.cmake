velmora_fuzz_target(VisuLiteral SOURCES VisuLiteral.cpp LIBS CmpVisuHandler)
