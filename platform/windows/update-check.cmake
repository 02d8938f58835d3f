# update_records_check.exe: the self-update's Windows records and calls,
# checked where Windows (or Wine) runs it. Built with every Windows build so
# that the check itself never rots; tests/platform runs it under Wine.
add_executable(update_records_check
  ${CMAKE_CURRENT_LIST_DIR}/checks/update_records_check.cpp
  ${PROJECT_SOURCE_DIR}/service/SelfUpdate.cpp)
target_include_directories(update_records_check PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_compile_options(update_records_check PRIVATE ${TARNWALL_WARNINGS})
target_link_libraries(update_records_check PRIVATE platform common)
if(MINGW)
  target_link_options(update_records_check PRIVATE -municode)  # wmain
endif()
