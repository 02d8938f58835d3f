// The `nft -f` side of the load and delta benchmarks: scripts for the table
// the backend makes (platform/linux/nftables/NftPacketFilter.cpp): one set per family,
// looked up by both chains, the same four rules in the same order (`ip daddr
// @blocked4` is the backend's meta nfproto, payload, lookup). Two differences
// that cost nothing: the name, so that it can stand beside the engine's table
// during the delta, and no owner flag, which would drop the table when nft
// exits.
//
// `Lists` holds the texts as vectors of strings: fullV4/fullV6 (the load),
// removedV4/removedV6 and addedV4/addedV6 (the delta).
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwall::bench {

inline constexpr const char* kNftTable = "twbench";

inline void WriteNftElements(std::ofstream& out, const char* verb, const char* set,
                             const std::vector<std::string>& items) {
  if (items.empty()) return;
  out << verb << " element inet " << kNftTable << " " << set << " { ";
  for (std::size_t i = 0; i < items.size(); ++i) out << (i ? ", " : "") << items[i];
  out << " }\n";
}

// The table with every address of the full lists; returns `path`.
template <typename Lists>
std::string WriteNftLoadScript(const std::string& path, const Lists& lists) {
  std::ofstream out(path);
  out << "table inet " << kNftTable
      << " {\n"
         "  set blocked4 { type ipv4_addr; }\n  set blocked6 { type ipv6_addr; }\n"
         "  chain output { type filter hook output priority 0; policy accept;\n"
         "    ip daddr @blocked4 drop\n    ip6 daddr @blocked6 drop\n  }\n"
         "  chain input { type filter hook input priority 0; policy accept;\n"
         "    ip saddr @blocked4 drop\n    ip6 saddr @blocked6 drop\n  }\n"
         "}\n";
  WriteNftElements(out, "add", "blocked4", lists.fullV4);
  WriteNftElements(out, "add", "blocked6", lists.fullV6);
  return path;
}

// The delta (`forward`) or its undoing: removals first, then additions, as
// the engine runs them; returns `path`.
template <typename Lists>
std::string WriteNftDeltaScript(const std::string& path, const Lists& lists, bool forward) {
  std::ofstream out(path);
  WriteNftElements(out, "delete", "blocked4", forward ? lists.removedV4 : lists.addedV4);
  WriteNftElements(out, "delete", "blocked6", forward ? lists.removedV6 : lists.addedV6);
  WriteNftElements(out, "add", "blocked4", forward ? lists.addedV4 : lists.removedV4);
  WriteNftElements(out, "add", "blocked6", forward ? lists.addedV6 : lists.removedV6);
  return path;
}

}  // namespace tarnwall::bench
