velmora_bench(SysTimerJitter_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SysTimerJitter.cpp LIBS SysTimer CmpEventMgr)
velmora_bench_smoke(SysTimerJitter_bench ENV VELMORA_JITTER_TICKS=200)
