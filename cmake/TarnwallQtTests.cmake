# tarnwall_qt_test(<name> SOURCES ... [LIBS ...] [ENV k=v ...] [LABELS ...]
#                  [TIMEOUT s] [NETNS] [OUTPUT_DIRECTORY dir]): a Qt Test
# program with a main of its own (QTEST_MAIN, or TARNWALL_PANEL_TEST_MAIN of
# tests/support/PanelTestKit.h), registered like tarnwall_test but linking no
# GoogleTest; moc runs on its sources. It runs on Qt's offscreen platform in
# English whatever the machine prefers; ENV adds to that or overrides it.
# OUTPUT_DIRECTORY gives the program a directory of its own, for programs
# (like the panel) that write next to themselves.
#
# TARNWALL_QT_TEST_ENV holds that environment, for tests registered by hand
# on such a program.
set(TARNWALL_QT_TEST_ENV QT_QPA_PLATFORM=offscreen LANGUAGE=en_US)
if(TARNWALL_SANITIZE)
  # Full stacks, so the suppression can see the offscreen plugin's frames.
  list(APPEND TARNWALL_QT_TEST_ENV
       LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan-qt-offscreen.supp
       ASAN_OPTIONS=fast_unwind_on_malloc=0)
endif()

function(tarnwall_qt_test name)
  cmake_parse_arguments(Q "NETNS" "TIMEOUT;OUTPUT_DIRECTORY" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
  set(_netns "")
  if(Q_NETNS)
    set(_netns NETNS)
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  tarnwall_test(${name} NO_GTEST ${_netns} SOURCES ${Q_SOURCES} LIBS ${Q_LIBS} Qt5::Test
                ENV ${TARNWALL_QT_TEST_ENV} ${Q_ENV} LABELS ${Q_LABELS} TIMEOUT ${Q_TIMEOUT})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  if(Q_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${Q_OUTPUT_DIRECTORY})
  endif()
endfunction()
