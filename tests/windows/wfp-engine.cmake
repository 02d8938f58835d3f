# FilterEngine on the real WFP packet filter, against the fwpuclnt stand-in
# (tests/support/wfp-standin): built by the mingw-w64 cross build, run under
# Wine by the Linux suite.
if(MINGW)
  if(NOT TARGET wfp_standin)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support/wfp-standin ${PROJECT_BINARY_DIR}/tests/support/wfp-standin)
  endif()
  # FilterEngine is compiled in, so the check builds where filter/ is not.
  add_executable(wfp_engine_check ${CMAKE_CURRENT_LIST_DIR}/wfp_engine_check.cpp
                                  ${PROJECT_SOURCE_DIR}/filter/FilterEngine.cpp
                                  ${PROJECT_SOURCE_DIR}/filter/AddressTable.cpp)
  target_link_libraries(wfp_engine_check PRIVATE platform common)
  target_compile_options(wfp_engine_check PRIVATE ${TARNWALL_WARNINGS})
  tarnwall_beside_wfp_standin(wfp_engine_check)
elseif(NOT WIN32)
  set(TARNWALL_WINDOWS_BUILD_DIR ${PROJECT_SOURCE_DIR}/build-windows CACHE PATH
      "Build tree of the mingw-w64 cross build (make windows-check)")
  add_test(NAME wfp_engine_wine
           COMMAND ${PROJECT_SOURCE_DIR}/tests/support/run-under-wine.sh
                   ${TARNWALL_WINDOWS_BUILD_DIR}/tests/windows/wfp_engine_check.exe
                   ${TARNWALL_WINDOWS_BUILD_DIR}/wine-prefix "wfp_engine_check: all checks passed")
  # Wine loads the stand-in beside the program instead of its own fwpuclnt.
  set_tests_properties(wfp_engine_wine PROPERTIES ENVIRONMENT "WINEDLLOVERRIDES=fwpuclnt=n" RESOURCE_LOCK wine_prefix
                                                  SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS windows)
endif()
if(NOT WIN32)
  # The reader of the stand-in's published file, as the end-to-end tests use it.
  add_test(NAME wfp_standin_reader_wine
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/wfp-reader-check.sh
                   ${TARNWALL_WINDOWS_BUILD_DIR}/tests/windows/wfp_engine_check.exe
                   ${TARNWALL_WINDOWS_BUILD_DIR}/wine-prefix)
  set_tests_properties(wfp_standin_reader_wine PROPERTIES RESOURCE_LOCK wine_prefix SKIP_RETURN_CODE 77 TIMEOUT 120
                                                          LABELS windows)
endif()
