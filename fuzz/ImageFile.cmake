velmora_fuzz_target(ImageFile SOURCES ImageFile.cpp LIBS SysGraphic)
