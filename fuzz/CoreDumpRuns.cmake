velmora_fuzz_target(CoreDumpRuns SOURCES CoreDumpRuns.cpp LIBS CmpCoreDump)
