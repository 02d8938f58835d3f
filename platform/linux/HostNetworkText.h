// The Linux texts the host's network is read from, parsed apart from their
// reading so that each format has a table test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwall::platform::linux_detail {

// The addresses of the "nameserver" lines of a resolv.conf (comments after
// '#' or ';', a zone index on an IPv6 address dropped).
std::vector<std::string> ResolversOfResolvConf(std::string_view text);
// The gateways of the default routes (destination 0, mask 0, flag
// RTF_GATEWAY) of /proc/net/route, whose addresses are hex in host order.
std::vector<std::string> GatewaysOfRouteTable(std::string_view text);
// The next hops of the default routes (::/0 with a next hop) of
// /proc/net/ipv6_route.
std::vector<std::string> GatewaysOfIpv6RouteTable(std::string_view text);

}  // namespace tarnwall::platform::linux_detail
