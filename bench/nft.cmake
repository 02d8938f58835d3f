# The nftables backend against `nft -f`, full load and delta, alternated in
# one run (runs itself in a private network namespace; has its own main).
if(TARGET platform AND NOT WIN32)
  tarnwall_benchmark(nft_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nft_load_bench.cpp LIBS platform)
endif()
