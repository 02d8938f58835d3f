# The Windows libraries the backends call: advapi32 (service dispatcher and
# manager client, token membership), shell32 (the elevated restart), wintrust
# (the installer's Authenticode check), version (the signed installer's
# version resource), bcrypt (the digest of an installer that ran), crypt32 (certificate chains of the
# HTTPS client), fwpuclnt (the filtering platform), ws2_32 (address parsing)
# and iphlpapi (the host's resolvers and gateways).
target_link_libraries(platform PUBLIC advapi32 shell32 wintrust version bcrypt crypt32 fwpuclnt ws2_32 iphlpapi)
