// Block filter records for one remote address, as the filter engine makes
// them, for tests that drive a packet-filter backend directly.
#pragma once

#include <array>
#include <cstdint>

#include "platform/PacketFilter.h"

namespace tarnwall::test {

// Blocks the IPv4 address `v4` (host order) at `layer`, in `sublayer`.
inline platform::FilterRecord BlockV4(const platform::Guid& layer, const platform::Guid& sublayer, std::uint32_t v4) {
  platform::FilterRecord record;
  record.layerKey = layer;
  record.subLayerKey = sublayer;
  record.actionType = platform::kActionBlock;
  record.condition = {
      platform::kConditionIpRemoteAddress, platform::kMatchEqual, platform::kValueV4AddrMask, v4, 0xFFFFFFFF, {}, 0};
  return record;
}

// Blocks the one IPv6 address `v6` (a /128) at `layer`, in `sublayer`.
inline platform::FilterRecord BlockV6(const platform::Guid& layer, const platform::Guid& sublayer,
                                      const std::array<std::uint8_t, 16>& v6) {
  platform::FilterRecord record = BlockV4(layer, sublayer, 0);
  record.condition.valueType = platform::kValueV6AddrMask;
  record.condition.v4Mask = 0;
  record.condition.v6Addr = v6;
  record.condition.v6PrefixLength = 128;
  return record;
}

}  // namespace tarnwall::test
