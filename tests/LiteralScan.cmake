# The literal scan runs over every shipped program (tarnwall_program) and over
# a fixture program whose literals it also expects to see at run time, so the
# scan can never pass by looking at nothing; a planted program holding the
# fixture's texts in the clear must be caught, so it can never pass by
# leaving out what it should read.
get_property(_programs GLOBAL PROPERTY TARNWALL_PROGRAMS)
set(_files "")
foreach(p ${_programs})
  list(APPEND _files $<TARGET_FILE:${p}>)
endforeach()
add_test(NAME literal_scan
         COMMAND literal_scan_test ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated/BuildSettings.h
                 $<TARGET_FILE:literal_fixture> $<TARGET_FILE:literal_planted> ${_files})
set_tests_properties(literal_scan PROPERTIES TIMEOUT 300)
