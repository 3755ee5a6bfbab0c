# Static files of the runtime's web server beside nginx serving the same files, with wrk (a scenario
# program: it prints its own table).
if(TARGET VelmoraControl)
  velmora_bench(WebServerStatic_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/WebServerStatic.cpp LIBS VelmoraTestSupport)
  # The web server's settings and their defaults.
  target_include_directories(WebServerStatic_bench PRIVATE ${PROJECT_SOURCE_DIR}/Components/CmpWebServer
                             ${PROJECT_SOURCE_DIR}/Components/SysSocket ${PROJECT_SOURCE_DIR}/Components/CmpLog)
  add_dependencies(WebServerStatic_bench VelmoraControl VelmoraControlConfig)
  velmora_bench_smoke(WebServerStatic_bench ARGS 1)
endif()
