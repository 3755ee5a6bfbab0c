# The web visualisation's "/WebVisuV3" over HTTP beside the web server's static files, with wrk
# and the scripted client (a scenario program: it prints its own table).
if(TARGET VelmoraControl)
  velmora_bench(WebVisu_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/WebVisu.cpp LIBS VelmoraOnlineClient)
  target_include_directories(WebVisu_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  add_dependencies(WebVisu_bench VelmoraControl VelmoraControlConfig SysDrvZQCE E2EIoStandIn VelmoraTestApp)
  velmora_bench_smoke(WebVisu_bench ARGS 1)
endif()
