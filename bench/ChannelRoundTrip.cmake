# Service round trips over a channel to the runtime program on TCP loopback.
if(TARGET VelmoraControl)
  velmora_bench(ChannelRoundTrip_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ChannelRoundTrip.cpp LIBS VelmoraOnlineClient)
  add_dependencies(ChannelRoundTrip_bench VelmoraControl VelmoraControlConfig)
endif()
