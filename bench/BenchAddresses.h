// The address texts the filter benchmarks load: the i-th IPv4 address from
// 11.0.0.0 onwards and the i-th IPv6 address in 2001:db8::/32, distinct for
// every i below 2^24 (IPv4) and 2^48 (IPv6).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tarnwall::bench {

inline std::string V4Text(std::size_t i) {
  return "11." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
         std::to_string(i & 0xFF);
}

inline std::string V6Text(std::size_t i) {
  char text[64];
  std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::%zx", (i >> 32) & 0xFFFF, (i >> 16) & 0xFFFF, i & 0xFFFF);
  return text;
}

}  // namespace tarnwall::bench
