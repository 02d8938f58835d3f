# FilterEngine on nftables against `nft -f` (runs itself in a private network
# namespace; has its own main for that).
if(TARGET filter AND NOT WIN32)
  tarnwall_benchmark(filter_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/filter_bench.cpp LIBS filter)
endif()
