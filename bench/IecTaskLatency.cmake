velmora_bench(IecTaskLatency_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/IecTaskLatency.cpp LIBS VelmoraIecRuntime)
