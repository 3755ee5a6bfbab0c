velmora_fuzz_target(IpcParamTree SOURCES IpcParamTree.cpp LIBS CmpIpc)
