# Static files of the runtime's web server beside nginx serving the same files, with wrk (a scenario
# program: it prints its own table).
if(TARGET VelmoraControl)
  velmora_bench(WebServerStatic_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/WebServerStatic.cpp LIBS VelmoraTestSupport)
  add_dependencies(WebServerStatic_bench VelmoraControl VelmoraControlConfig)
  velmora_bench_smoke(WebServerStatic_bench ARGS 1)
endif()
