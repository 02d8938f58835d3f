# Fuzz targets of the payload decoding and the block-list document parser
# (differential, against the general JSON parser); seeds in corpus/<target>/.
if(COMMAND tarnwall_fuzzer)
  tarnwall_fuzzer(decrypt_payload_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/decrypt_payload_fuzzer.cpp LIBS net)
  tarnwall_fuzzer(split_address_list_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/split_address_list_fuzzer.cpp LIBS net)
  tarnwall_fuzzer(block_list_document_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/block_list_document_fuzzer.cpp LIBS net)
endif()
