velmora_bench(PaintCommands_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PaintCommands.cpp LIBS CmpTargetVisu SysGraphic
  CmpMemPool CmpLog CmpSettings VelmoraTestSupport)
