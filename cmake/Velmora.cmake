# velmora_component(<Name> SOURCES ... [LIBS ...])
#   One static library per component; its folder is its public include directory.
function(velmora_component name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC CmpStd Platform Threads::Threads ${A_LIBS})
endfunction()

# velmora_isolated_test(<Name> <target> [FALLBACK_LOCK <lock>] [ARGS ...])
#   Registers the program of <target> with CTest as <Name>, started through RunIsolated
#   (tests/support/isolate): in a /dev/shm and a network of its own, so that tests run in
#   parallel, and two test runs on one machine, never meet. A test bound to fixed ports names a
#   FALLBACK_LOCK, held machine-wide only where no network namespace can be made.
function(velmora_isolated_test name target)
  cmake_parse_arguments(A "" "FALLBACK_LOCK" "ARGS" ${ARGN})
  set(lock "")
  if(A_FALLBACK_LOCK)
    set(lock --lock ${A_FALLBACK_LOCK})
  endif()
  add_test(NAME ${name} COMMAND RunIsolated ${lock} $<TARGET_FILE:${target}> ${A_ARGS})
  add_dependencies(${target} RunIsolated)
endfunction()

# velmora_tests(<Name> SOURCES ... [LIBS ...] [FALLBACK_LOCK <lock>] [SHARDS <n>])
#   GoogleTest executable <Name>_tests, registered with CTest as <Name> (isolated, as above).
#   With SHARDS, as <Name>.1 .. <Name>.<n>, each running every n-th test (GoogleTest's own
#   sharding): an executable that starts the runtime dozens of times then runs on several cores
#   instead of holding the whole run's end on one.
function(velmora_tests name)
  cmake_parse_arguments(A "" "FALLBACK_LOCK;SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_tests ${A_SOURCES})
  # Test code needs no optimisation; built without it, the GoogleTest-heavy sources compile in
  # half the time. The components under test keep the build's own flags.
  target_compile_options(${name}_tests PRIVATE -O0 -g1)
  target_link_libraries(${name}_tests PRIVATE ${A_LIBS} VelmoraTestSupport GTest::gtest_main GTest::gmock)
  set(entries ${name})
  if(A_SHARDS)
    set(entries "")
    foreach(shard RANGE 1 ${A_SHARDS})
      list(APPEND entries ${name}.${shard})
      velmora_isolated_test(${name}.${shard} ${name}_tests FALLBACK_LOCK ${A_FALLBACK_LOCK})
      math(EXPR index "${shard} - 1")
      set_tests_properties(${name}.${shard} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    velmora_isolated_test(${name} ${name}_tests FALLBACK_LOCK ${A_FALLBACK_LOCK})
  endif()
  # A bound against hangs, not a speed check: under the sanitizers on a busy machine an entry that
  # starts the runtime a dozen times takes minutes.
  set_tests_properties(${entries} PROPERTIES TIMEOUT 600)
endfunction()

# velmora_test_module(<Name> SOURCES ...)
#   A loadable module named "<Name>.dll" in the program directory, for tests of module loading.
function(velmora_test_module name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".dll")
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
endfunction()

# velmora_module(<Name> SOURCES ... [LIBS ...])
#   A component as the loadable module "<Name>.dll" in the program directory, named in the
#   configuration ([ComponentManager] Component.<n>=<Name>); it reaches other components only
#   through the component manager.
function(velmora_module name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}Module MODULE ${A_SOURCES})
  set_target_properties(${name}Module PROPERTIES PREFIX "" OUTPUT_NAME ${name} SUFFIX ".dll")
  target_include_directories(${name}Module PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}Module PRIVATE CmpStd ${A_LIBS})
  # Every component module the build makes: the share tests load them all and ask what they serve.
  set_property(GLOBAL APPEND PROPERTY VELMORA_COMPONENT_MODULES ${name})
endfunction()
