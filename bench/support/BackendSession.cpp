/*
 * Prepares a packet filter for direct use in two steps: the session, provider and sublayer are set
 * up first, then block records are built for that sublayer. The records are only filled in here,
 * not added to the filter.
 */
#include "bench/support/BackendSession.h"

namespace tarnwall::bench {

using namespace platform;

bool OpenBenchSession(PacketFilter& filter, const Guid& provider, const Guid& sublayer) {
  // The order matters because the sublayer names the provider; a refusal skips the later calls and
  // undoes nothing.
  return filter.OpenSession({kNullGuid, kSessionFlagDynamic, kInfinite}) == kSuccess &&
         filter.AddProvider({provider, u"bench", 0}) == kSuccess &&
         filter.AddSublayer({sublayer, u"bench", 0, provider, 0}) == kSuccess;
}

std::array<FilterRecord, 4> BlockRecords(const Guid& sublayer) {
  static constexpr Guid kLayers[4] = {kLayerAleAuthConnectV4, kLayerAleAuthRecvAcceptV4, kLayerAleAuthConnectV6,
                                      kLayerAleAuthRecvAcceptV6};
  std::array<FilterRecord, 4> records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].layerKey = kLayers[i];
    records[i].subLayerKey = sublayer;
    records[i].actionType = kActionBlock;
    // The index picks the address family, so kLayers must keep both IPv4 layers first.
    records[i].condition =
        i < 2 ? FilterCondition{kConditionIpRemoteAddress, kMatchEqual, kValueV4AddrMask, 0, 0xFFFFFFFF, {}, 0}
              : FilterCondition{kConditionIpRemoteAddress, kMatchEqual, kValueV6AddrMask, 0, 0, {}, 128};
  }
  return records;
}

}  // namespace tarnwall::bench
