velmora_fuzz_target(RegistryFile SOURCES RegistryFile.cpp LIBS Platform)
