velmora_fuzz_target(CmpOpenSSLCms SOURCES CmpOpenSSLCms.cpp LIBS CmpOpenSSL CmpEventMgr SysDir)
