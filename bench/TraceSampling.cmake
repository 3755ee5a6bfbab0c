velmora_bench(TraceSampling_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TraceSampling.cpp LIBS VelmoraIecRuntime)
