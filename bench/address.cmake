# The engine's address path on a backend that holds nothing.
if(TARGET filter)
  tarnwall_benchmark(address_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_bench.cpp LIBS filter)
endif()
