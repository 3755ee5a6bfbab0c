velmora_fuzz_target(BmpReader SOURCES BmpReader.cpp LIBS PlatformDraw)
