# The libraries of the mingw-w64 cross build, all from Debian:
#  - OpenSSL, built for Windows from Debian's source package (static, no
#    engines, modules or legacy provider);
#  - cpp-httplib, the single header of Debian's source package (the binary
#    package splits it against its Linux library);
#  - nlohmann json, the headers Debian installs for the host (header-only,
#    the same for every target).
# They are fetched and built once per build tree, at its first configure,
# under TARNWALL_MINGW_DEPS_DIR, and reused by every later configure; deleting
# that folder builds them anew. Fetching needs source entries for apt
# (tools/setup-deps.sh writes them).
#
# Afterwards find_package(OpenSSL), find_package(httplib CONFIG) and
# find_package(nlohmann_json) find these copies and no host library.

set(TARNWALL_MINGW_DEPS_DIR ${CMAKE_BINARY_DIR}/mingw-deps CACHE PATH
    "Where the cross build keeps Debian's sources and the libraries built from them")
cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
set(TARNWALL_DEPS_JOBS ${_cores} CACHE STRING "Parallel jobs for building the cross build's libraries")

set(_deps ${TARNWALL_MINGW_DEPS_DIR})

# tarnwall_debian_source(<source package> <out var>): the unpacked source
# tree of a Debian source package, fetched with apt-get source on first use.
# The candidate version is tried first, then every other version apt lists,
# newest first, so that an archive missing one version's files still serves.
function(tarnwall_debian_source package out)
  set(_dir ${_deps}/src/${package})
  if(EXISTS ${_dir}/tree.txt)
    file(READ ${_dir}/tree.txt _tree)
    if(IS_DIRECTORY "${_tree}")
      set(${out} ${_tree} PARENT_SCOPE)
      return()
    endif()
  endif()
  find_program(_apt_get apt-get NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  find_program(_apt_cache apt-cache NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  execute_process(COMMAND ${_apt_cache} showsrc --only-source ${package}
                  OUTPUT_VARIABLE _showsrc ERROR_QUIET)
  string(REGEX MATCHALL "\nVersion: [^\n]+" _versions "\n${_showsrc}")
  list(TRANSFORM _versions REPLACE "\nVersion: " "${package}=")
  list(SORT _versions COMPARE NATURAL ORDER DESCENDING)
  set(_log ${_deps}/src/${package}.log)
  foreach(_request ${package} ${_versions})
    file(REMOVE_RECURSE ${_dir})
    file(MAKE_DIRECTORY ${_dir})
    message(STATUS "Fetching Debian source package ${_request}")
    execute_process(COMMAND ${_apt_get} source -q ${_request}
                    WORKING_DIRECTORY ${_dir} RESULT_VARIABLE _rc OUTPUT_FILE ${_log} ERROR_FILE ${_log}.err)
    if(_rc EQUAL 0)
      file(GLOB _trees LIST_DIRECTORIES true ${_dir}/${package}-*)
      list(FILTER _trees EXCLUDE REGEX "\\.(log|txt)$")
      foreach(_t ${_trees})
        if(IS_DIRECTORY ${_t})
          file(WRITE ${_dir}/tree.txt ${_t})
          set(${out} ${_t} PARENT_SCOPE)
          return()
        endif()
      endforeach()
    endif()
  endforeach()
  file(READ ${_log}.err _err)
  message(FATAL_ERROR "apt-get source ${package} failed (are source entries set up? run tools/setup-deps.sh):\n${_err}")
endfunction()

# tarnwall_header_package(<package> <target> <dir> <version> <doc> [LINK libs...]):
# makes the header-only library whose headers are in <dir>/include findable
# by find_package(<package>): writes its config files into <dir> (the
# imported target <target>, linking LINK; any requested version up to
# <version> is accepted) and points <package>_DIR there.
function(tarnwall_header_package package target dir version doc)
  cmake_parse_arguments(H "" "" "LINK" ${ARGN})
  string(CONFIGURE [=[
if(NOT TARGET @target@)
  add_library(@target@ INTERFACE IMPORTED)
  set_target_properties(@target@ PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/include"
    INTERFACE_LINK_LIBRARIES "@H_LINK@")
endif()
]=] _config @ONLY)
  file(WRITE ${dir}/${package}Config.cmake "${_config}")
  file(WRITE ${dir}/${package}ConfigVersion.cmake
       "set(PACKAGE_VERSION ${version})\nif(PACKAGE_FIND_VERSION VERSION_LESS_EQUAL PACKAGE_VERSION)\n  set(PACKAGE_VERSION_COMPATIBLE TRUE)\nendif()\n")
  set(${package}_DIR ${dir} CACHE PATH "${doc}" FORCE)
endfunction()

# --- OpenSSL -----------------------------------------------------------------
set(_openssl ${_deps}/openssl)
if(NOT EXISTS ${_openssl}/built.txt)
  tarnwall_debian_source(openssl _openssl_src)
  find_program(_perl perl NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  find_program(_make make NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  # The compiler prefix of this tool chain, e.g. x86_64-w64-mingw32-.
  get_filename_component(_cc_name ${CMAKE_C_COMPILER} NAME)
  string(REGEX MATCH "^.*-mingw32-" _prefix ${_cc_name})
  set(_build ${_deps}/build/openssl)
  file(REMOVE_RECURSE ${_build} ${_openssl})
  file(MAKE_DIRECTORY ${_build})
  message(STATUS "Building OpenSSL for Windows from ${_openssl_src} (once per build tree, a few minutes)")
  # Built out of the source tree, so a failed build leaves the source intact.
  function(_openssl_step)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${_build} RESULT_VARIABLE _rc
                    OUTPUT_FILE ${_build}/step.log ERROR_FILE ${_build}/step.err)
    if(NOT _rc EQUAL 0)
      file(READ ${_build}/step.err _err)
      string(REPLACE ";" " " _shown "${ARGN}")
      message(FATAL_ERROR "OpenSSL for Windows: '${_shown}' failed:\n${_err}")
    endif()
  endfunction()
  _openssl_step(${_perl} ${_openssl_src}/Configure mingw64 --cross-compile-prefix=${_prefix}
                --prefix=${_openssl} --libdir=lib no-shared no-tests no-legacy no-engine no-module)
  _openssl_step(${_make} -j${TARNWALL_DEPS_JOBS} build_libs)
  _openssl_step(${_make} install_dev)
  # The system libraries OpenSSL's own build links its programs with.
  file(STRINGS ${_build}/Makefile _ex_libs REGEX "^(CNF_)?EX_LIBS=")
  string(REGEX REPLACE "(^|;)(CNF_)?EX_LIBS=" " " _ex_libs "${_ex_libs}")
  string(STRIP "${_ex_libs}" _ex_libs)
  string(REGEX REPLACE "(^| )-l" "\\1" _ex_libs "${_ex_libs}")
  separate_arguments(_ex_libs UNIX_COMMAND "${_ex_libs}")
  file(WRITE ${_openssl}/system-libraries.txt "${_ex_libs}")
  file(WRITE ${_openssl}/built.txt "${_openssl_src}")
  file(REMOVE_RECURSE ${_build})
endif()
file(READ ${_openssl}/system-libraries.txt _openssl_system_libs)
list(APPEND CMAKE_FIND_ROOT_PATH ${_openssl})
set(OPENSSL_ROOT_DIR ${_openssl} CACHE PATH "OpenSSL built for Windows" FORCE)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${_openssl_system_libs})

# --- cpp-httplib -------------------------------------------------------------
set(_httplib ${_deps}/httplib)
if(NOT EXISTS ${_httplib}/include/httplib.h)
  tarnwall_debian_source(cpp-httplib _httplib_src)
  file(COPY ${_httplib_src}/httplib.h DESTINATION ${_httplib}/include)
endif()
file(STRINGS ${_httplib}/include/httplib.h _httplib_version REGEX "#define CPPHTTPLIB_VERSION")
string(REGEX MATCH "[0-9.]+" _httplib_version "${_httplib_version}")
tarnwall_header_package(httplib httplib::httplib ${_httplib} ${_httplib_version}
                        "cpp-httplib from Debian's source package" LINK OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)

# --- nlohmann json -----------------------------------------------------------
# Only the library's own folder is put on the include path: the host's
# /usr/include must never reach a Windows compile.
set(_json ${_deps}/nlohmann_json)
if(NOT EXISTS ${_json}/include/nlohmann/json.hpp)
  find_path(_json_host nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(COPY ${_json_host}/nlohmann DESTINATION ${_json}/include)
endif()
file(GLOB_RECURSE _json_headers ${_json}/include/nlohmann/*.hpp)
file(STRINGS ${_json}/include/nlohmann/json.hpp _json_version REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(_h ${_json_headers})
  if(NOT _json_version)
    file(STRINGS ${_h} _json_version REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
  endif()
endforeach()
set(_parts)
foreach(_line ${_json_version})
  string(REGEX MATCH "VERSION_[A-Z]+ +([0-9]+)" _m "${_line}")
  list(APPEND _parts ${CMAKE_MATCH_1})
endforeach()
list(JOIN _parts "." _json_version)
tarnwall_header_package(nlohmann_json nlohmann_json::nlohmann_json ${_json} ${_json_version}
                        "nlohmann json headers of the host, for the cross build")
unset(_parts)
