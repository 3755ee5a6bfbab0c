velmora_bench(CountedAlloc_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CountedAlloc.cpp LIBS Platform)
