// Translation of the portable packet-filter records into the WFP management
// API's FWPM_* records, field for field. Pure: no call to the filter engine,
// so the records the engine receives are checked by a test of their own.
//
// FWPM records point at their names, keys, conditions and values; each
// holder below owns that storage and points its record into itself, so it can
// be neither copied nor moved. Every field the portable record does not carry
// is zero, null or empty.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PacketFilter.h"

namespace tarnwall::platform::wfp {

// FWPM_CONDITION_ALE_APP_ID: the application id of the program behind a
// connection, as FwpmGetAppIdFromFileName0 gives it for the program's file.
inline constexpr Guid kConditionAleAppId{0xD78E1E87, 0x8644, 0x4EA5, {0x94, 0x37, 0xD8, 0x09, 0xEC, 0xEF, 0xC9, 0x71}};
inline constexpr std::uint32_t kActionPermit = 0x00001002;  // FWP_ACTION_PERMIT
inline constexpr std::uint32_t kValueUint64 = 4;            // FWP_UINT64
// The service's own permits carry the highest weight there is, so on the
// product's sublayer they come before every block filter, whose weights the
// engine picks (FWP_EMPTY) below the top weight range.
inline constexpr std::uint64_t kOwnTrafficWeight = 0xFFFFFFFFFFFFFFFFULL;

// FWPM_FILTER0 permitting one program: one FWPM_CONDITION_ALE_APP_ID
// condition, FWP_MATCH_EQUAL, whose value is the program's application id
// (FWP_BYTE_BLOB_TYPE, the bytes as the engine handed them out), a weight of
// type `weightType` (kValueUint64: `weight`), no provider.
struct AppPermitRecord {
  Guid filterKey{};  // all zero: the engine assigns one
  std::u16string displayName;
  std::uint32_t flags = 0;
  Guid layerKey{};
  Guid subLayerKey{};
  std::uint32_t weightType = kValueUint64;
  std::uint64_t weight = 0;
  std::vector<std::uint8_t> appId;
  std::uint32_t actionType = kActionPermit;
};

// The permits that let the service's own connections pass its blocks: one
// for each of the four layers the block filters use (outbound connect and
// inbound accept, IPv4 and IPv6), on `subLayerKey`, for `appId`, at
// kOwnTrafficWeight, named "Tarnwall Service Traffic".
std::vector<AppPermitRecord> OwnTrafficPermits(const Guid& subLayerKey, const std::vector<std::uint8_t>& appId);

GUID ToGuid(const Guid& guid);

// What every holder is: pinned in place, since its record points into it.
struct Pinned {
  Pinned() = default;
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
};

struct SessionRecords : Pinned {
  FWPM_SESSION0 session{};
};

struct ProviderRecords : Pinned {
  FWPM_PROVIDER0 provider{};
  std::wstring name;
};

struct SublayerRecords : Pinned {
  FWPM_SUBLAYER0 sublayer{};
  std::wstring name;
  GUID providerKey{};
};

struct FilterRecords : Pinned {
  FWPM_FILTER0 filter{};
  FWPM_FILTER_CONDITION0 condition{};
  FWP_V4_ADDR_AND_MASK v4{};
  FWP_V6_ADDR_AND_MASK v6{};
  std::wstring name;
};

struct AppPermitRecords : Pinned {
  FWPM_FILTER0 filter{};
  FWPM_FILTER_CONDITION0 condition{};
  FWP_BYTE_BLOB appId{};
  std::vector<UINT8> appIdBytes;
  UINT64 weight = 0;
  std::wstring name;
};

void Translate(const SessionRecord& in, SessionRecords& out);
void Translate(const ProviderRecord& in, ProviderRecords& out);
// A null provider key in the portable record leaves providerKey null.
void Translate(const SublayerRecord& in, SublayerRecords& out);
// The condition value points at the IPv4 or IPv6 address-and-mask of `out`
// as the value type says; any other value type is passed as FWP_EMPTY.
void Translate(const FilterRecord& in, FilterRecords& out);
// The condition's blob points at `out.appIdBytes` (null data for an empty
// id); a weight type other than kValueUint64 is passed as FWP_EMPTY.
void Translate(const AppPermitRecord& in, AppPermitRecords& out);

}  // namespace tarnwall::platform::wfp
