velmora_fuzz_target(SettingsFile SOURCES SettingsFile.cpp LIBS CmpSettings)
