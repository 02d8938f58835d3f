# The installer trust check: WinVerifyTrust and its helpers live in wintrust,
# the signer key's encoding and hash in crypt32.
target_link_libraries(platform PUBLIC wintrust crypt32)
