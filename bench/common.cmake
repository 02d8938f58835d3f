tarnwall_benchmark(common_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/common_bench.cpp LIBS common)
