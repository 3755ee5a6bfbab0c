velmora_fuzz_target(UserDBFile SOURCES UserDBFile.cpp LIBS CmpUserDB CmpUserDBObjects)
