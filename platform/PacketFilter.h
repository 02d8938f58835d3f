// The packet-filter boundary: one session with the system's filter engine, the
// product's provider and sublayer in it, transactions, and block filters
// added and deleted by a 64-bit id.
//
// Windows: the WFP management API (fwpuclnt), records translated field for
// field into FWPM_* records (platform/windows/WfpRecords.h).
// Linux: nftables over netlink (libmnl, libnftnl); see platform/linux/nftables/README.md.
//
// The records carry exactly the fields the product sets; every other field of
// the system's record is zero, null or empty. Results are Win32-style codes
// (platform/Result.h); the filter engine's own errors use its HRESULT values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Guid.h"
#include "platform/Result.h"

namespace tarnwall::platform {

// Error codes of the filter engine (FWP_E_*), returned by both backends.
inline constexpr Result kFwpFilterNotFound = 0x80320003;
inline constexpr Result kFwpLayerNotFound = 0x80320004;
inline constexpr Result kFwpProviderNotFound = 0x80320005;
inline constexpr Result kFwpSublayerNotFound = 0x80320007;
inline constexpr Result kFwpNotFound = 0x80320008;
inline constexpr Result kFwpAlreadyExists = 0x80320009;
inline constexpr Result kFwpNoTxnInProgress = 0x8032000D;
inline constexpr Result kFwpTxnInProgress = 0x8032000E;
inline constexpr Result kFwpSessionAborted = 0x80320010;

// Constants with the system's values.
inline constexpr std::uint32_t kSessionFlagDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;            // INFINITE
inline constexpr std::uint32_t kActionBlock = 0x00001001;         // FWP_ACTION_BLOCK
inline constexpr std::uint32_t kMatchEqual = 0;                   // FWP_MATCH_EQUAL
inline constexpr std::uint32_t kValueEmpty = 0;                   // FWP_EMPTY
inline constexpr std::uint32_t kValueV4AddrMask = 0x100;          // FWP_V4_ADDR_MASK
inline constexpr std::uint32_t kValueV6AddrMask = 0x101;          // FWP_V6_ADDR_MASK

// Filtering layers the product uses, and the condition field it matches.
// FWPM_LAYER_ALE_AUTH_CONNECT_V4: outbound connections, IPv4.
inline constexpr Guid kLayerAleAuthConnectV4{
    0xC38D57D1, 0x05A7, 0x4C33, {0x90, 0x4F, 0x7F, 0xBC, 0xEE, 0xE6, 0x0E, 0x82}};
// FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4: inbound accepts, IPv4.
inline constexpr Guid kLayerAleAuthRecvAcceptV4{
    0xE1CD9FE7, 0xF4B5, 0x4273, {0x96, 0xC0, 0x59, 0x2E, 0x48, 0x7B, 0x86, 0x50}};
// FWPM_LAYER_ALE_AUTH_CONNECT_V6
inline constexpr Guid kLayerAleAuthConnectV6{
    0x4A72393B, 0x319F, 0x44BC, {0x84, 0xC3, 0xBA, 0x54, 0xDC, 0xB3, 0xB6, 0xB4}};
// FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6
inline constexpr Guid kLayerAleAuthRecvAcceptV6{
    0xA3B42C97, 0x9F04, 0x4672, {0xB8, 0x7E, 0xCE, 0xE9, 0xC4, 0x83, 0x25, 0x7F}};
// FWPM_CONDITION_IP_REMOTE_ADDRESS
inline constexpr Guid kConditionIpRemoteAddress{
    0xB235AE9A, 0x1D64, 0x49B8, {0xA4, 0x4C, 0x5F, 0xF3, 0xD9, 0x09, 0x50, 0x45}};

// FWPM_SESSION0: sessionKey, flags, txnWaitTimeoutInMSec.
struct SessionRecord {
  Guid sessionKey{};  // all zero: the engine assigns one
  std::uint32_t flags = 0;
  std::uint32_t txnWaitTimeoutInMSec = 0;
};

// FWPM_PROVIDER0: providerKey, displayData.name, flags.
struct ProviderRecord {
  Guid providerKey{};
  std::u16string displayName;
  std::uint32_t flags = 0;
};

// FWPM_SUBLAYER0: subLayerKey, displayData.name, flags, providerKey, weight.
struct SublayerRecord {
  Guid subLayerKey{};
  std::u16string displayName;
  std::uint32_t flags = 0;
  Guid providerKey{};
  std::uint16_t weight = 0;
};

// FWPM_FILTER_CONDITION0 with an address-and-mask value:
// kValueV4AddrMask uses v4Addr (host byte order) and v4Mask;
// kValueV6AddrMask uses v6Addr (network order) and v6PrefixLength.
struct FilterCondition {
  Guid fieldKey{};
  std::uint32_t matchType = kMatchEqual;
  std::uint32_t valueType = kValueEmpty;
  std::uint32_t v4Addr = 0;
  std::uint32_t v4Mask = 0;
  std::array<std::uint8_t, 16> v6Addr{};
  std::uint8_t v6PrefixLength = 0;
};

// FWPM_FILTER0 with one condition. The filter names no provider (providerKey
// null) and carries no provider data, description, raw context or callout.
struct FilterRecord {
  Guid filterKey{};  // all zero: the engine assigns one
  std::u16string displayName;
  std::uint32_t flags = 0;
  Guid layerKey{};
  Guid subLayerKey{};
  std::uint32_t weightType = kValueEmpty;  // FWP_EMPTY: the engine picks the weight
  FilterCondition condition;
  std::uint32_t actionType = 0;
};

// What a CheckFilters found and mended in place, besides the lost filters it
// reports: objects of the session's structure that were not as made (or not
// the session's) and were set right without ending the session, filters of
// others on the product's sublayer (elements of others in the sets) that were
// removed, and whether every filter was put back from the session's own
// record because the system's notifications may have been missed.
struct CheckRepairs {
  std::size_t repairedObjects = 0;
  std::size_t foreignRemoved = 0;
  bool refilled = false;
};

// One session with the filter engine. The object owns the session: destroying
// it closes the session, and everything added in it goes with it.
// Calls come from one thread. Every operation but OpenSession needs an open
// session (kInvalidHandle otherwise).
class PacketFilter {
 public:
  virtual ~PacketFilter() = default;

  // Opens a session (FwpmEngineOpen0 on the local engine). 0 and an open
  // session, or a failure code and no session.
  virtual Result OpenSession(const SessionRecord& session) = 0;
  // Ends the session (FwpmEngineClose0); a dynamic session takes its provider,
  // sublayer and filters with it. Safe to call without a session.
  virtual Result CloseSession() = 0;
  virtual Result AddProvider(const ProviderRecord& provider) = 0;
  virtual Result AddSublayer(const SublayerRecord& sublayer) = 0;
  // One read-write transaction at a time: its additions and deletions take
  // effect together at a successful commit, or not at all.
  virtual Result BeginTransaction() = 0;
  virtual Result CommitTransaction() = 0;
  virtual Result AbortTransaction() = 0;
  // 0 means the filter exists (within an open transaction, until it ends) and
  // `id` holds its non-zero id. Outside a transaction the change is immediate.
  virtual Result AddFilter(const FilterRecord& filter, std::uint64_t& id) = 0;
  virtual Result DeleteFilterById(std::uint64_t id) = 0;
  // True when the low 32 bits of each id this backend hands out tell its
  // filter apart from every other live filter of the session, so that a
  // caller holding millions may keep only those and have the whole id back
  // from WholeId while the filter lives. The default: ids are kept whole.
  virtual bool ShortIds() const { return false; }
  // The id of the live filter whose id's low 32 bits are `low`, when
  // ShortIds; an id that names no live filter otherwise.
  virtual std::uint64_t WholeId(std::uint32_t low) const { return low; }
  // A hint, outside a transaction, that about `v4` IPv4 and `v6` IPv6
  // addresses more than held now are about to get filters (a large list).
  // A backend that sizes its tables ahead makes room for them; it never
  // limits what may be added. The default ignores it.
  virtual void ExpectAddresses(std::size_t v4, std::size_t v6) {
    (void)v4;
    (void)v6;
  }
  // True when the open transaction already holds as much as the system takes
  // fastest in one go: the caller commits at its next item boundary rather
  // than adding more. A hint about speed, never a limit; the default is
  // never full.
  virtual bool TransactionFull() const { return false; }

  // What the system still enforces of this session, outside a transaction.
  // 0: the session, its provider and its sublayer exist, and `lost` holds the
  // ids of this session's filters that the system no longer holds and that
  // were found since the last call (deleted by another process, dropped with
  // their set): each id once, never one deleted through DeleteFilterById.
  // `thorough` also compares every filter with the system's state (a whole
  // read of it, so a caller does it seldom; a backend that spreads that
  // comparison over its ChangesPending calls compares what they left);
  // without it the check costs little. A failure code (kFwpSessionAborted, kFwpSublayerNotFound, an RPC
  // code of a dead engine, ...): the session is gone, and the caller closes
  // it and opens a new one; retrying on this session does not help.
  // A backend that cannot see the system's state reports 0 and nothing lost.
  virtual Result CheckFilters(bool thorough, std::vector<std::uint64_t>& lost) {
    (void)thorough;
    lost.clear();
    return 0;
  }
  // What the last CheckFilters mended in place (zero when it failed).
  virtual CheckRepairs LastRepairs() const { return {}; }
  // Between checks, outside a transaction: true when the system told the
  // session of a change to what it enforces since the last CheckFilters (or
  // may have failed to tell it), so a CheckFilters is due now rather than at
  // its usual time. Cheap enough to ask every second. The default sees
  // nothing.
  virtual bool ChangesPending() { return false; }
};

// The system's filter engine: WFP on Windows, nftables on Linux.
std::unique_ptr<PacketFilter> MakeSystemPacketFilter();

}  // namespace tarnwall::platform
