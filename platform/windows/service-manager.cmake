# Service manager client and dispatcher: advapi32.
target_link_libraries(platform PUBLIC advapi32)
