velmora_bench(CanL2Frames_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CanL2Frames.cpp LIBS VelmoraQrvTestSupport CmpCanDrvSim)
