# Build settings: the shipped values are the product's; a development
# configuration (make demo, the tests) points them at the reference server.

set(TARNWALL_SERVER_ADDRESS "https://api.virelund.se" CACHE STRING
    "Base address of the vendor's API server (https://host, no port, no path)")
set(TARNWALL_WEB_HOST "www.virelund.se" CACHE STRING
    "Host name of the vendor web site linked from the panel")
set(TARNWALL_CYCLE_SECONDS "300" CACHE STRING
    "Seconds between two synchronisation cycles of the service")

# The release version the programs and the installer carry: the project's,
# unless a build makes a release under another number (the self-update's
# end-to-end test builds the next release from the same sources).
set(TARNWALL_VERSION_OVERRIDE "" CACHE STRING
    "Release version to build instead of the project's (dotted decimal; empty: the project's)")
if(TARNWALL_VERSION_OVERRIDE)
  if(NOT TARNWALL_VERSION_OVERRIDE MATCHES "^[0-9]+(\\.[0-9]+)*$")
    message(FATAL_ERROR "TARNWALL_VERSION_OVERRIDE \"${TARNWALL_VERSION_OVERRIDE}\" is not a dotted decimal version")
  endif()
  set(TARNWALL_RELEASE_VERSION ${TARNWALL_VERSION_OVERRIDE})
else()
  set(TARNWALL_RELEASE_VERSION ${PROJECT_VERSION})
endif()

# The release's date. A server's Date header before it cannot be the
# present (a clock reset to 1970, a forged header): the service ignores it.
set(TARNWALL_RELEASE_DATE "2026-12-01" CACHE STRING "Release date of this build (YYYY-MM-DD, UTC)")
if(NOT TARNWALL_RELEASE_DATE MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "TARNWALL_RELEASE_DATE \"${TARNWALL_RELEASE_DATE}\" is not YYYY-MM-DD")
endif()
# Seconds since 1970 of that day's start: the civil-calendar day count.
math(EXPR _y "${CMAKE_MATCH_1}")
math(EXPR _m "1${CMAKE_MATCH_2} - 100")
math(EXPR _d "1${CMAKE_MATCH_3} - 100")
if(_m LESS_EQUAL 2)
  math(EXPR _y "${_y} - 1")
  math(EXPR _mp "${_m} + 9")
else()
  math(EXPR _mp "${_m} - 3")
endif()
math(EXPR _era "${_y} / 400")
math(EXPR _yoe "${_y} - ${_era} * 400")
math(EXPR _doy "(153 * ${_mp} + 2) / 5 + ${_d} - 1")
math(EXPR _doe "${_yoe} * 365 + ${_yoe} / 4 - ${_yoe} / 100 + ${_doy}")
math(EXPR TARNWALL_RELEASE_TIME "(${_era} * 146097 + ${_doe} - 719468) * 86400")

# The signing identities whose installers the service runs: the SHA-256 of
# each signer certificate's SubjectPublicKeyInfo (DER), 64 hex digits, one or
# more separated by ';' or ',' (two while a key is rolled over). The default
# is the vendor's release signing key. TARNWALL_SIGNER_KEYS_FILE, when set,
# names a file of such digests (one a line) that replaces the list; the
# development configuration points it at the digest tools/dev-tls.sh writes
# for its code-signing certificate, and a changed file reconfigures.
set(TARNWALL_SIGNER_KEYS "0070ea9696086152b672a04e21e73c51bdbea392ac00b3067e89ea059c6e3cd7" CACHE STRING
    "SHA-256 of the SubjectPublicKeyInfo of each trusted installer signer (hex, ';'-separated)")
set(TARNWALL_SIGNER_KEYS_FILE "" CACHE FILEPATH
    "File of signer key digests (one a line) that replaces TARNWALL_SIGNER_KEYS")
if(TARNWALL_SIGNER_KEYS_FILE)
  if(NOT EXISTS "${TARNWALL_SIGNER_KEYS_FILE}")
    message(FATAL_ERROR "TARNWALL_SIGNER_KEYS_FILE ${TARNWALL_SIGNER_KEYS_FILE} does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TARNWALL_SIGNER_KEYS_FILE}")
  file(STRINGS "${TARNWALL_SIGNER_KEYS_FILE}" _signer_keys)
else()
  string(REPLACE "," ";" _signer_keys "${TARNWALL_SIGNER_KEYS}")
endif()
set(_signer_list "")
foreach(_key IN LISTS _signer_keys)
  string(STRIP "${_key}" _key)
  if(_key STREQUAL "")
    continue()
  endif()
  string(TOLOWER "${_key}" _key)
  if(NOT _key MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "signer key \"${_key}\" is not a hex SHA-256 digest")
  endif()
  string(LENGTH "${_key}" _length)
  if(NOT _length EQUAL 64)
    message(FATAL_ERROR "signer key \"${_key}\" is not a hex SHA-256 digest")
  endif()
  list(APPEND _signer_list "${_key}")
endforeach()
if(NOT _signer_list)
  message(FATAL_ERROR "no signer key: set TARNWALL_SIGNER_KEYS or TARNWALL_SIGNER_KEYS_FILE")
endif()
list(JOIN _signer_list "," TARNWALL_SIGNER_KEY_LIST)

# Seed for the per-literal keys of protected literals. A fresh random value
# is chosen when the build directory is configured for the first time, so
# every build tree enciphers with keys of its own.
if(NOT DEFINED CACHE{TARNWALL_LITERAL_SEED})
  string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef _seed)
  set(TARNWALL_LITERAL_SEED "0x${_seed}" CACHE STRING
      "64-bit seed of the protected-literal keys (chosen at first configure)")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
