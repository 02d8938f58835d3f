// The addresses the host needs to reach its network: the DNS resolvers it
// is configured with and its default gateways. The service never blocks
// them, so a list can never take the host off line; they are read again
// every cycle, since a new network brings new ones.
//
// Linux: the nameserver lines of /etc/resolv.conf, the default routes of
// /proc/net/route and /proc/net/ipv6_route. Windows: the DNS servers and
// gateways of every adapter that is up (GetAdaptersAddresses with
// GAA_FLAG_INCLUDE_GATEWAYS).
#pragma once

#include <string>
#include <vector>

namespace tarnwall::platform {

struct HostNetwork {
  std::vector<std::string> resolvers;  // numeric address texts
  std::vector<std::string> gateways;   // numeric address texts
};

// What the system says now; a source that cannot be read gives nothing
// (never an error: the query is a best effort, and the fixed classes of
// addresses the engine never blocks stay in force regardless).
HostNetwork ReadHostNetwork();

}  // namespace tarnwall::platform
