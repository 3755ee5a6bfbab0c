velmora_fuzz_target(SlcanLines SOURCES SlcanLines.cpp LIBS CmpCanDrvSlcan)
