velmora_bench(SysGraphicImages_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SysGraphicImages.cpp
          ${PROJECT_SOURCE_DIR}/Components/SysGraphic/tests/ImageFixtures.cpp
  LIBS SysGraphic CmpTargetVisu CmpSettings)
target_include_directories(SysGraphicImages_bench PRIVATE ${PROJECT_SOURCE_DIR}/Components/SysGraphic/tests)
