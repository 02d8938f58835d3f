# The nftables packet filter: netlink through libmnl and libnftnl.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TARNWALL_NFT REQUIRED IMPORTED_TARGET libmnl libnftnl)
target_link_libraries(platform PUBLIC PkgConfig::TARNWALL_NFT)
