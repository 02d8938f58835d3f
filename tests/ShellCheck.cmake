# Every shell script of tools/ and tests/ passes shellcheck, with the files
# it sources followed. tools/setup-deps.sh installs shellcheck; without it
# the test fails rather than passing unseen.
find_program(TARNWALL_SHELLCHECK shellcheck)
if(NOT TARNWALL_SHELLCHECK)
  set(TARNWALL_SHELLCHECK shellcheck)
endif()
file(GLOB_RECURSE _shell_scripts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*.sh ${PROJECT_SOURCE_DIR}/tests/*.sh)
add_test(NAME shell_scripts_shellcheck
         COMMAND ${TARNWALL_SHELLCHECK} --external-sources --source-path=SCRIPTDIR ${_shell_scripts})
set_tests_properties(shell_scripts_shellcheck PROPERTIES TIMEOUT 120 LABELS lint)

# The house rules: the layer order of includes, OS headers only in the OS
# folders of platform/, no word for the requirements document.
add_test(NAME house_rules COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/house-rules.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(house_rules PROPERTIES TIMEOUT 120 LABELS lint)
