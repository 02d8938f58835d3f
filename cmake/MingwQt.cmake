# Qt 5 for the mingw-w64 cross build of the control panel: qtbase (Core, Gui,
# Widgets, the Windows platform plugin), static, built from Debian's source
# package by cmake/build-qt-mingw.sh once per machine into a cache outside
# the build trees (keyed by source version, flags and compiler), and reused
# by every later configure of any tree. The first configure says that it
# builds it, and how long that took.
#
# The translation tools (lrelease) are the host's: a catalogue compiles the
# same for every target.

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_qt_cache_default "$ENV{XDG_CACHE_HOME}/tarnwall/qt5-mingw")
else()
  set(_qt_cache_default "$ENV{HOME}/.cache/tarnwall/qt5-mingw")
endif()
set(TARNWALL_QT_CACHE_DIR "${_qt_cache_default}" CACHE PATH
    "Where Qt for the mingw-w64 cross build is built once per machine and kept")

execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/build-qt-mingw.sh ${TARNWALL_QT_CACHE_DIR} ${TARNWALL_DEPS_JOBS}
                OUTPUT_VARIABLE _qt_out RESULT_VARIABLE _qt_rc)
if(NOT _qt_rc EQUAL 0)
  message(FATAL_ERROR "Qt for Windows could not be built (see the lines above)")
endif()
string(STRIP "${_qt_out}" _qt_out)
string(REGEX REPLACE ".*\n" "" _qt_prefix "${_qt_out}")
if(NOT EXISTS ${_qt_prefix}/lib/cmake/Qt5/Qt5Config.cmake)
  message(FATAL_ERROR "no Qt 5 for Windows in '${_qt_prefix}'")
endif()
set(Qt5_DIR ${_qt_prefix}/lib/cmake/Qt5 CACHE PATH "Qt 5 for Windows (cross build)" FORCE)
list(APPEND CMAKE_FIND_ROOT_PATH ${_qt_prefix})

find_path(_lt_dir Qt5LinguistToolsConfig.cmake PATHS /usr/lib/x86_64-linux-gnu/cmake/Qt5LinguistTools
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT _lt_dir)
  message(FATAL_ERROR "the host's Qt 5 translation tools are missing (qttools5-dev: tools/setup-deps.sh)")
endif()
set(Qt5LinguistTools_DIR ${_lt_dir} CACHE PATH "The host's Qt 5 translation tools" FORCE)
