velmora_bench(CanL2Frames_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CanL2Frames.cpp LIBS VelmoraQrvTestSupport CmpCanDrvSim)
# It counts allocations by replacing malloc, which the sanitizers' allocator does not survive.
velmora_bench_smoke(CanL2Frames_bench NO_ASAN)
