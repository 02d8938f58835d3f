# Fuzz targets of the payload decoding; seeds in corpus/<target>/.
if(COMMAND tarnwall_fuzzer)
  tarnwall_fuzzer(decrypt_payload_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/decrypt_payload_fuzzer.cpp LIBS net)
  tarnwall_fuzzer(split_address_list_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/split_address_list_fuzzer.cpp LIBS net)
endif()
