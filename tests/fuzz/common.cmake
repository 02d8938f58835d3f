tarnwall_fuzzer(split_version_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/split_version_fuzzer.cpp LIBS common)
