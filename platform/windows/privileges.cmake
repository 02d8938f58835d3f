# Token membership (advapi32) and the elevated restart through the shell.
target_link_libraries(platform PUBLIC advapi32 shell32)
