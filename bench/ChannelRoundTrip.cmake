# Echo round trips against the runtime program on TCP loopback, beside a plain TCP echo server.
if(TARGET VelmoraControl)
  velmora_bench(ChannelRoundTrip_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ChannelRoundTrip.cpp
                ${CMAKE_CURRENT_SOURCE_DIR}/EchoPeers.cpp LIBS VelmoraOnlineClient)
  add_dependencies(ChannelRoundTrip_bench VelmoraControl VelmoraControlConfig)
  velmora_bench_smoke(ChannelRoundTrip_bench ARGS --only small --rounds 1)
endif()
