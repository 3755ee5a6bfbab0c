velmora_bench(IoMgrCycle_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/IoMgrCycle.cpp LIBS VelmoraIecRuntime VelmoraIoDrvSim)
