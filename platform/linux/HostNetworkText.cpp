#include "platform/linux/HostNetworkText.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace tarnwall::platform::linux_detail {

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> Fields(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

bool HexBytes(const std::string& hex, std::uint8_t* out, std::size_t count) {
  if (hex.size() != count * 2) return false;
  for (std::size_t i = 0; i < count; ++i) {
    unsigned value = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      const char c = hex[i * 2 + j];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + digit;
    }
    out[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

std::string Text(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(family, bytes, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

}  // namespace

std::vector<std::string> ResolversOfResolvConf(std::string_view text) {
  std::vector<std::string> resolvers;
  for (std::string_view line : Lines(text)) {
    if (const std::size_t comment = line.find_first_of("#;"); comment != std::string_view::npos) {
      line = line.substr(0, comment);
    }
    const std::vector<std::string> fields = Fields(line);
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    std::string address = fields[1].substr(0, fields[1].find('%'));
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1 ||
        inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
      resolvers.push_back(std::move(address));
    }
  }
  return resolvers;
}

std::vector<std::string> GatewaysOfRouteTable(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  constexpr unsigned kGatewayFlag = 0x2;  // RTF_GATEWAY
  std::vector<std::string> gateways;
  for (std::string_view line : Lines(text)) {
    const std::vector<std::string> fields = Fields(line);
    if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
    std::uint8_t flags[2] = {};
    if (fields[3].size() != 4 || !HexBytes(fields[3], flags, 2) || (flags[1] & kGatewayFlag) == 0) continue;
    std::uint8_t hostOrder[4] = {};
    if (!HexBytes(fields[2], hostOrder, 4)) continue;
    // The kernel prints the address's four bytes read as one number of the
    // host's own order: that number's bytes in memory are the address.
    const std::uint32_t value = (std::uint32_t{hostOrder[0]} << 24) | (std::uint32_t{hostOrder[1]} << 16) |
                                (std::uint32_t{hostOrder[2]} << 8) | hostOrder[3];
    if (value == 0) continue;
    std::uint8_t network[4];
    std::memcpy(network, &value, sizeof network);
    if (std::string address = Text(AF_INET, network); !address.empty()) gateways.push_back(std::move(address));
  }
  return gateways;
}

std::vector<std::string> GatewaysOfIpv6RouteTable(std::string_view text) {
  // destination prefix source prefix next-hop metric refcnt use flags iface
  std::vector<std::string> gateways;
  for (std::string_view line : Lines(text)) {
    const std::vector<std::string> fields = Fields(line);
    if (fields.size() < 10 || fields[1] != "00") continue;
    std::array<std::uint8_t, 16> destination{}, hop{};
    if (!HexBytes(fields[0], destination.data(), 16) || !HexBytes(fields[4], hop.data(), 16)) continue;
    if (destination != std::array<std::uint8_t, 16>{} || hop == std::array<std::uint8_t, 16>{}) continue;
    if (std::string address = Text(AF_INET6, hop.data()); !address.empty()) gateways.push_back(std::move(address));
  }
  return gateways;
}

}  // namespace tarnwall::platform::linux_detail
