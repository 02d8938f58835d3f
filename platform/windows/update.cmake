# The installer trust check: WinVerifyTrust lives in wintrust.
target_link_libraries(platform PUBLIC wintrust)
