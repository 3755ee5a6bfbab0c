velmora_fuzz_target(IpcMailbox SOURCES IpcMailbox.cpp LIBS CmpIpc)
