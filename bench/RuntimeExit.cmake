# SIGTERM to the end of the runtime program started as a process (a scenario program: it prints
# its own table).
velmora_bench(RuntimeExit_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/RuntimeExit.cpp LIBS VelmoraTestSupport)
add_dependencies(RuntimeExit_bench VelmoraControl VelmoraControlConfig)
velmora_bench_smoke(RuntimeExit_bench ARGS --rounds 1)
