velmora_fuzz_target(StuFormat SOURCES StuFormat.cpp LIBS CmpIecStringUtils)
