# Every tracked C++ file is in the house format (.clang-format); `make format`
# puts it there. tools/setup-deps.sh installs clang-format; without it the
# test fails rather than passing unseen.
add_test(NAME cpp_format_check COMMAND bash ${PROJECT_SOURCE_DIR}/tools/format.sh --check)
set_tests_properties(cpp_format_check PROPERTIES TIMEOUT 300 LABELS lint)
