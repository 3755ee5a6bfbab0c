velmora_bench(MemPool_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MemPool.cpp LIBS CmpMemPool)
