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

#include <string>

#include "platform/PacketFilter.h"

namespace tarnwall::platform::wfp {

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

void Translate(const SessionRecord& in, SessionRecords& out);
void Translate(const ProviderRecord& in, ProviderRecords& out);
// A null provider key in the portable record leaves providerKey null.
void Translate(const SublayerRecord& in, SublayerRecords& out);
// The condition value points at the IPv4 or IPv6 address-and-mask of `out`
// as the value type says; any other value type is passed as FWP_EMPTY.
void Translate(const FilterRecord& in, FilterRecords& out);

}  // namespace tarnwall::platform::wfp
