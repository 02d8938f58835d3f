# The WFP packet filter and the address parsing: fwpuclnt and Winsock.
target_link_libraries(platform PUBLIC fwpuclnt ws2_32)

# The record translation's own test: a plain program (no test framework in
# the cross build), run under Wine or on Windows.
if(TARNWALL_BUILD_TESTS)
  # FilterEngine is compiled in, so the records checked are the engine's own
  # and the engine is seen to build for Windows too.
  add_executable(wfp_records_test ${PROJECT_SOURCE_DIR}/tests/filter/windows/wfp_records_test.cpp
                                  ${PROJECT_SOURCE_DIR}/filter/FilterEngine.cpp
                                  ${PROJECT_SOURCE_DIR}/filter/AddressTable.cpp)
  target_link_libraries(wfp_records_test PRIVATE platform common)
  target_compile_options(wfp_records_test PRIVATE ${TARNWALL_WARNINGS})
endif()
