# Build settings: the shipped values are the product's; a development
# configuration (make demo, the tests) points them at the reference server.

set(TARNWALL_SERVER_ADDRESS "https://api.virelund.se" CACHE STRING
    "Base address of the vendor's API server (https://host, no port, no path)")
set(TARNWALL_WEB_HOST "www.virelund.se" CACHE STRING
    "Host name of the vendor web site linked from the panel")
set(TARNWALL_CYCLE_SECONDS "300" CACHE STRING
    "Seconds between two synchronisation cycles of the service")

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
