# Inter-process calls between two processes in event and polling mode, beside a plain pipe round
# trip between the same two processes (a scenario program: it prints its own table).
velmora_bench(IpcRoundTrip_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/IpcRoundTrip.cpp LIBS VelmoraTestSupport CM CmpIpc
              CmpEventMgr CmpMemPool CmpLog CmpSettings SysFile SysMem SysSem SysTime SysTask SysCpuHandling SysExcept
              SysEvent SysShm)
add_dependencies(IpcRoundTrip_bench IpcPeer)
velmora_bench_smoke(IpcRoundTrip_bench ARGS --rounds 1)
