# FilterEngine on nftables against `nft -f` (runs itself in a private network
# namespace; has its own main for that).
# The service's cycle runs against the reference server program.
if(TARGET filter AND TARGET test_support AND NOT WIN32)
  tarnwall_benchmark(filter_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/filter_bench.cpp LIBS filter service test_support bench_support)
  target_compile_definitions(filter_bench PRIVATE TARNWALL_REFSERVER_PROGRAM="$<TARGET_FILE:tarnwall-refserver>")
  add_dependencies(filter_bench tarnwall-refserver)
endif()
# Healing and the stored list at 1,100,000 held addresses, on nftables with
# losses injected at the packet-filter seam (runs itself in a private network
# namespace; has its own main).
if(TARGET filter AND TARGET service AND NOT WIN32)
  tarnwall_benchmark(heal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/heal_bench.cpp LIBS filter service bench_support)
endif()
