// The host's resolvers and gateways as Linux writes them: each file format
// as a table, and the query on this host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/AddressText.h"
#include "platform/HostNetwork.h"
#include "platform/linux/HostNetworkText.h"

namespace tarnwall::platform {
namespace {

using linux_detail::GatewaysOfIpv6RouteTable;
using linux_detail::GatewaysOfRouteTable;
using linux_detail::ResolversOfResolvConf;

struct TextCase {
  const char* name;
  const char* text;
  std::vector<std::string> addresses;
};

class ResolvConfTest : public ::testing::TestWithParam<TextCase> {};
TEST_P(ResolvConfTest, ReadsTheNameserverLines) {
  EXPECT_EQ(ResolversOfResolvConf(GetParam().text), GetParam().addresses);
}
INSTANTIATE_TEST_SUITE_P(
    Linux, ResolvConfTest,
    ::testing::Values(
        TextCase{"typical",
                 "# generated\nsearch example\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n",
                 {"192.0.2.53", "2001:db8::53"}},
        TextCase{"spaces_tabs_and_comments", "  nameserver\t10.0.0.1 # office\n;nameserver 10.0.0.2\n", {"10.0.0.1"}},
        TextCase{"zone_index_dropped", "nameserver fe80::1%eth0\n", {"fe80::1"}},
        TextCase{"no_final_newline", "nameserver 127.0.0.53", {"127.0.0.53"}},
        TextCase{"not_an_address", "nameserver resolver.example\nnameserver 300.1.1.1\n", {}},
        TextCase{"other_keywords", "options edns0\nnameservers 192.0.2.1\ndomain x\n", {}}, TextCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

class RouteTableTest : public ::testing::TestWithParam<TextCase> {};
TEST_P(RouteTableTest, ReadsTheDefaultGateways) {
  EXPECT_EQ(GatewaysOfRouteTable(GetParam().text), GetParam().addresses);
}
INSTANTIATE_TEST_SUITE_P(
    Linux, RouteTableTest,
    ::testing::Values(
        // 0101A8C0 is 192.168.1.1 as a little-endian host prints it.
        TextCase{"default_route",
                 "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                 "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                 "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
                 {"192.168.1.1"}},
        TextCase{"two_defaults",
                 "h\neth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                 "wlan0\t00000000\t FE00000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
                 {"192.168.1.1", "10.0.0.254"}},
        TextCase{"no_gateway_flag", "h\neth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
        TextCase{"not_a_default", "h\neth0\t0000000A\t0101A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n", {}},
        TextCase{"device_route_without_gateway", "h\ntun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
        TextCase{"bad_hex", "h\neth0\t00000000\t0101A8CZ\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
        TextCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

class Ipv6RouteTableTest : public ::testing::TestWithParam<TextCase> {};
TEST_P(Ipv6RouteTableTest, ReadsTheDefaultNextHops) {
  EXPECT_EQ(GatewaysOfIpv6RouteTable(GetParam().text), GetParam().addresses);
}
INSTANTIATE_TEST_SUITE_P(
    Linux, Ipv6RouteTableTest,
    ::testing::Values(TextCase{"default_via_link_local",
                               "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                               "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n"
                               "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
                               "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n",
                               {"fe80::1"}},
                      TextCase{"default_without_next_hop",
                               "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                               "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200 lo\n",
                               {}},
                      TextCase{"global_next_hop",
                               "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                               "20010db80000000000000000000000fe 00000400 00000001 00000000 00000003 eth0\n",
                               {"2001:db8::fe"}},
                      TextCase{"short_line", "00000000000000000000000000000000 00\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostNetwork, TheQueryGivesAddressTextsOnly) {
  const HostNetwork network = ReadHostNetwork();
  std::array<std::uint8_t, 16> bytes{};
  for (const auto* list : {&network.resolvers, &network.gateways}) {
    for (const std::string& text : *list) {
      EXPECT_TRUE(ParseAddressText(AddressFamily::kInet, text, bytes) ||
                  ParseAddressText(AddressFamily::kInet6, text, bytes))
          << text;
    }
  }
}

}  // namespace
}  // namespace tarnwall::platform
