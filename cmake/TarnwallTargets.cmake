# Helpers shared by every folder.

# tarnwall_library(<name> [sources...] [EXCLUDE files...]): one static library
# per folder, made of the folder's *.cpp files (but the EXCLUDE ones, named
# relative to the folder, such as a program's main.cpp) and the sources given.
function(tarnwall_library name)
  cmake_parse_arguments(L "" "" "EXCLUDE" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_excluded ${L_EXCLUDE})
    list(REMOVE_ITEM _src ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  add_library(${name} STATIC ${_src} ${L_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${TARNWALL_WARNINGS})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()

# tarnwall_add_subfolders(): adds every folder beside the calling
# CMakeLists.txt that has a CMakeLists.txt of its own, so a new tool or its
# tests need no line elsewhere.
function(tarnwall_add_subfolders)
  file(GLOB _dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_dir ${_dirs})
    if(IS_DIRECTORY ${_dir} AND EXISTS ${_dir}/CMakeLists.txt)
      add_subdirectory(${_dir})
    endif()
  endforeach()
endfunction()

# tarnwall_program(<name> sources...): a shipped program. Shipped programs are
# collected so that the literal scan can check every one of them.
function(tarnwall_program name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${TARNWALL_WARNINGS})
  set_property(GLOBAL APPEND PROPERTY TARNWALL_PROGRAMS ${name})
endfunction()

# tarnwall_test(<name> SOURCES ... [LIBS ...] [ENV k=v ...] [LABELS ...]
#               [TIMEOUT s] [NO_GTEST_MAIN] [NO_GTEST] [NETNS]): a GoogleTest program registered
# with CTest; NETNS runs it in a private network namespace. NO_GTEST links
# no GoogleTest at all (Qt Test programs, see TarnwallQtTests.cmake).
#
# A skip is a skip in CTest's report, never a pass: GoogleTest programs exit
# 77 when a test skipped (tests/support/SkipReport.h; a program with a main of
# its own returns tarnwall::test::RunAllTestsReportingSkips()), and a Qt Test
# program's "SKIP" line is matched.
function(tarnwall_test name)
  cmake_parse_arguments(T "NO_GTEST_MAIN;NO_GTEST;NETNS" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNWALL_WARNINGS})
  if(T_NO_GTEST)
    target_link_libraries(${name} PRIVATE ${T_LIBS})
  elseif(T_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock test_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  if(T_NETNS)
    # Tests whose programs may touch the packet filter or the network run in
    # a private network namespace; skipped where none can be made.
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/in-private-netns.sh $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  if(T_NO_GTEST)
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP   : ")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

if(MSVC)
  set(TARNWALL_WARNINGS /W4 /permissive-)
else()
  set(TARNWALL_WARNINGS -Wall -Wextra -Wpedantic)
endif()

# tarnwall_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS dir]): a fuzz target,
# a source that defines LLVMFuzzerTestOneInput. The seed corpus is CORPUS,
# by default corpus/<name> beside the calling CMakeLists.txt.
#
# With TARNWALL_FUZZ (clang) the target is a libFuzzer program, listed in
# <build>/fuzzers/<name>.txt for tools/run-fuzzers.sh. Without it the target
# links a small driver that replays the seeds once. Either way the seeds run
# as the CTest test <name>_seeds, so every fuzz target is built and its
# corpus checked in each build.
function(tarnwall_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${TARNWALL_WARNINGS})
  if(TARNWALL_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # -runs=0: execute the seeds, mutate nothing.
    add_test(NAME ${name}_seeds COMMAND ${name} -runs=0 ${F_CORPUS})
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers/${name}.txt
         CONTENT "$<TARGET_FILE:${name}>\n${F_CORPUS}\n")
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/ReplayMain.cpp)
    add_test(NAME ${name}_seeds COMMAND ${name} ${F_CORPUS})
  endif()
  set_tests_properties(${name}_seeds PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

# tarnwall_benchmark(<name> SOURCES ... [LIBS ...]): a Google Benchmark
# program with the library's main, listed in <build>/benchmarks/<name>.txt
# for tools/run-benchmarks.sh (make bench). Benchmarks are built with
# everything else but are not CTest tests: speed is measured, not asserted.
function(tarnwall_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${TARNWALL_WARNINGS})
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/benchmarks/${name}.txt CONTENT "$<TARGET_FILE:${name}>\n")
endfunction()
