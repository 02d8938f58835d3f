#include "platform/HostNetwork.h"

#include <fstream>
#include <iterator>

#include "platform/linux/HostNetworkText.h"

namespace tarnwall::platform {

namespace {

// The files are small system files; a bound keeps a strange one from
// costing memory.
constexpr std::size_t kMaxBytes = 1 << 20;

std::string Contents(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  text.resize(kMaxBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

HostNetwork ReadHostNetwork() {
  HostNetwork network;
  network.resolvers = linux_detail::ResolversOfResolvConf(Contents("/etc/resolv.conf"));
  network.gateways = linux_detail::GatewaysOfRouteTable(Contents("/proc/net/route"));
  for (std::string& hop : linux_detail::GatewaysOfIpv6RouteTable(Contents("/proc/net/ipv6_route"))) {
    network.gateways.push_back(std::move(hop));
  }
  return network;
}

}  // namespace tarnwall::platform
