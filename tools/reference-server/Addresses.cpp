/*
 * Builds lists of distinct address texts in a fixed order, IPv4 before IPv6, and joins such lists
 * with commas.
 */
#include "tools/reference-server/Addresses.h"

#include <cstdio>

namespace tarnwall::refserver {

std::vector<std::string> DocumentationAddresses(std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  static constexpr const char* kNets[] = {"192.0.2.", "198.51.100.", "203.0.113."};
  for (const char* net : kNets) {
    for (int host = 1; host <= 254 && out.size() < count; ++host) out.push_back(net + std::to_string(host));
  }
  char text[48];
  // Reached once the 3 * 254 = 762 IPv4 hosts are used up. The counter fills the last two groups:
  // 1 gives 2001:db8::0:1 and 65537 gives 2001:db8::1:1.
  for (std::size_t i = 1; out.size() < count; ++i) {
    std::snprintf(text, sizeof text, "2001:db8::%zx:%zx", (i >> 16) & 0xFFFF, i & 0xFFFF);
    out.emplace_back(text);
  }
  return out;
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  std::size_t size = 0;
  for (const auto& a : addresses) size += a.size() + 1;
  out.reserve(size);
  for (const auto& a : addresses) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

}  // namespace tarnwall::refserver
