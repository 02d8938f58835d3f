# The nftables backend against `nft -f`, full load and delta, alternated in
# one run (runs itself in a private network namespace; has its own main).
if(TARGET platform AND NOT WIN32)
  tarnwall_benchmark(nft_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nft_load_bench.cpp LIBS platform bench_support)
endif()
# The backend's loss checks on a full table (cheap and thorough), the thorough
# one against `nft list` of both sets (runs itself in a private namespace).
if(TARGET platform AND NOT WIN32)
  tarnwall_benchmark(nft_check_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nft_check_bench.cpp LIBS platform bench_support)
endif()
# The backend against a minimal netlink loader of our own (with and without
# a set size), full loads from 100,000 to 6,000,000 addresses, each side in a
# process of its own (runs itself in a private network namespace).
if(TARGET platform AND NOT WIN32)
  tarnwall_benchmark(nft_floor_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nft_floor_bench.cpp LIBS platform bench_support)
endif()
