velmora_bench(SysGraphicDraw_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SysGraphicDraw.cpp LIBS SysGraphic CmpSettings)
target_compile_definitions(SysGraphicDraw_bench PRIVATE
  VELMORA_SYSGRAPHIC_FONTS_CONF="${PROJECT_SOURCE_DIR}/Components/SysGraphic/tests/fonts.conf")
