# trust_signer_check.exe: the installer trust check with real Authenticode
# signatures and one whole update phase on them, run under Wine by
# tests/platform (signer pinning included).
add_executable(trust_signer_check ${CMAKE_CURRENT_LIST_DIR}/checks/trust_signer_check.cpp
  ${PROJECT_SOURCE_DIR}/service/SelfUpdate.cpp)
target_include_directories(trust_signer_check PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_compile_options(trust_signer_check PRIVATE ${TARNWALL_WARNINGS})
target_link_libraries(trust_signer_check PRIVATE platform common)
if(MINGW)
  target_link_options(trust_signer_check PRIVATE -municode)  # wmain
endif()
