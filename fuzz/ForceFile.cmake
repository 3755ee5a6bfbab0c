velmora_fuzz_target(ForceFile SOURCES ForceFile.cpp LIBS CmpAppForce CmpApp CmpIecTask SysDir SysMem)
