// Address texts for seeds, tests and benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarnwall::refserver {

// `count` distinct addresses from the documentation ranges only (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24, then 2001:db8::/32), so a seed list can
// never block a real host.
std::vector<std::string> DocumentationAddresses(std::size_t count);

// The addresses joined with commas, as a list member of the block-list
// document carries them.
std::string JoinAddresses(const std::vector<std::string>& addresses);

}  // namespace tarnwall::refserver
