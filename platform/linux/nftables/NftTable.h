// The session's table as the backend makes it: the four layers, the sets'
// names and key types, and owners of the libnftnl objects that describe
// them (NftPacketFilter.cpp makes them, NftStructure.cpp also compares the
// kernel's table with them).
#pragma once

#include <libnftnl/chain.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/PacketFilter.h"
#include "platform/linux/nftables/NftNetlink.h"

namespace tarnwall::platform::nft {

// The four layers. Each family has one set; outbound connects drop by
// destination on the output hook, inbound accepts by source on the input
// hook, both looking the address up in their family's set.
struct Layer {
  const Guid* layer;
  bool v6;
  bool outbound;
};
inline constexpr std::array<Layer, 4> kLayers{{
    {&kLayerAleAuthConnectV4, false, true},
    {&kLayerAleAuthRecvAcceptV4, false, false},
    {&kLayerAleAuthConnectV6, true, true},
    {&kLayerAleAuthRecvAcceptV6, true, false},
}};
// The base chains, by direction: outbound first.
inline constexpr std::array<const char*, 2> kChainNames{"output", "input"};
// By family: IPv4, IPv6. The set id names the set within the batch that
// makes it and its rules.
inline constexpr std::array<const char*, 2> kSetNames{"blocked4", "blocked6"};
// The name a family's set has for a moment while a new one replaces it
// (made and filled beside the old one; see MoveSets).
inline constexpr std::array<const char*, 2> kNextSetNames{"blocked4_next", "blocked6_next"};

// nft's data types of the set keys, so that `nft list` prints addresses.
inline constexpr std::uint32_t kTypeIpv4Address = 7;
inline constexpr std::uint32_t kTypeIpv6Address = 8;

using TableOwner = std::unique_ptr<nftnl_table, Freer<nftnl_table_free>>;
using ChainOwner = std::unique_ptr<nftnl_chain, Freer<nftnl_chain_free>>;
using SetOwner = std::unique_ptr<nftnl_set, Freer<nftnl_set_free>>;
using RuleOwner = std::unique_ptr<nftnl_rule, Freer<nftnl_rule_free>>;

}  // namespace tarnwall::platform::nft
