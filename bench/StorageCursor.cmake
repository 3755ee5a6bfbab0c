velmora_bench(StorageCursor_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/StorageCursor.cpp LIBS VelmoraIecRuntime CmpQRVStorage)
