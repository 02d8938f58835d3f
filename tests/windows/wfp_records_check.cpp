// The FWPM records the filter engine hands to WFP: FilterEngine runs on a
// recording packet filter, and every record it passed is translated and
// checked field for field.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "filter/FilterEngine.h"
#include "platform/AddressText.h"
#include "platform/windows/WfpRecords.h"
#include "tests/filter/AddressTextRows.h"
#include "tests/support/wfp-standin/SystemKeys.h"
#include "tests/windows/Check.h"

namespace {

using namespace tarnwall::platform;
using namespace tarnwall::wfp_system;

// A null name counts as a mismatch, so a record without a name fails its check instead of passing
// a null pointer to wcscmp.
bool Named(const wchar_t* name, const wchar_t* expected) { return name != nullptr && std::wcscmp(name, expected) == 0; }

// The product's own keys, written out independently of its constants.
const GUID kProvider{0xc31f41ca, 0x1fee, 0x487f, {0x9f, 0x4a, 0x64, 0xe6, 0x6d, 0x73, 0x54, 0xe8}};
const GUID kSublayer{0x7d03ab64, 0x15d8, 0x40e9, {0xb1, 0xb7, 0x69, 0xf0, 0x33, 0x97, 0x0f, 0x98}};

// The engine takes ownership of its packet filter, so the records are kept outside both. main
// declares this before the engine and reads it after the engine is gone.
struct Recorded {
  std::vector<SessionRecord> sessions;
  std::vector<ProviderRecord> providers;
  std::vector<SublayerRecord> sublayers;
  std::vector<FilterRecord> filters;
};

// Each call reports kSuccess, so the engine meets no failure here. Just the calls that carry a
// record leave a trace; session closing, transactions and deletions go unrecorded, so their order
// is not checked.
class RecordingFilter final : public PacketFilter {
 public:
  explicit RecordingFilter(Recorded& out) : out(out) {}
  Result OpenSession(const SessionRecord& r) override {
    out.sessions.push_back(r);
    return kSuccess;
  }
  Result CloseSession() override { return kSuccess; }
  Result AddProvider(const ProviderRecord& r) override {
    out.providers.push_back(r);
    return kSuccess;
  }
  Result AddSublayer(const SublayerRecord& r) override {
    out.sublayers.push_back(r);
    return kSuccess;
  }
  Result BeginTransaction() override { return kSuccess; }
  Result CommitTransaction() override { return kSuccess; }
  Result AbortTransaction() override { return kSuccess; }
  Result AddFilter(const FilterRecord& r, std::uint64_t& id) override {
    out.filters.push_back(r);
    // The count after the push serves as the id: the first filter gets 1, the second 2, so ids are
    // distinct and never 0.
    id = out.filters.size();
    return kSuccess;
  }
  Result DeleteFilterById(std::uint64_t) override { return kSuccess; }

 private:
  Recorded& out;
};

// The engine hands over exactly one record of a kind (`what`): the first
// recorded is translated into `out`; false when there was none.
template <typename Portable, typename Records>
bool TranslateTheOne(const char* what, const std::vector<Portable>& recorded, Records& out) {
  TW_CHECK(recorded.size() == 1, what);
  // front() on an empty vector is undefined, so this return has to come before the translation.
  if (recorded.empty()) return false;
  wfp::Translate(recorded.front(), out);
  return true;
}

// What a provider, a sublayer and a filter share: the display name only (no
// description), no flags and no provider data. `what` names the object in a
// failure.
template <typename Object>
void CheckNamedObject(const char* what, const Object& o, const wchar_t* name) {
  TW_CHECK(Named(o.displayData.name, name), what);
  TW_CHECK(o.displayData.description == nullptr, what);
  TW_CHECK(o.flags == 0, what);
  TW_CHECK(o.providerData.size == 0 && o.providerData.data == nullptr, what);
}

// The layer is passed in because it differs between the filters. The address value is left to the
// caller, since its type depends on the address family.
void CheckFilterCommon(const FWPM_FILTER0& f, const GUID& layer) {
  // A null key asks WFP to generate one when the filter is added.
  TW_CHECK(IsNull(f.filterKey));
  CheckNamedObject("filter", f, L"Tarnwall Block IP Filter");
  TW_CHECK(f.providerKey == nullptr);
  TW_CHECK(Same(f.layerKey, layer));
  TW_CHECK(Same(f.subLayerKey, kSublayer));
  // An empty weight leaves the weighting to WFP, which derives it from the filter's conditions.
  TW_CHECK(f.weight.type == FWP_EMPTY);
  TW_CHECK(f.numFilterConditions == 1);
  TW_CHECK(f.filterCondition != nullptr);
  // The literal beside the name also checks the constant's numeric value, so a wrong definition
  // cannot simply agree with itself.
  TW_CHECK(f.action.type == FWP_ACTION_BLOCK && f.action.type == 0x1001);
  TW_CHECK(IsNull(f.action.filterType));
  TW_CHECK(f.rawContext == 0);
  TW_CHECK(f.reserved == nullptr);
  TW_CHECK(f.filterId == 0);
  TW_CHECK(f.effectiveWeight.type == FWP_EMPTY);
  if (f.filterCondition != nullptr) {
    TW_CHECK(Same(f.filterCondition->fieldKey, kRemoteAddress));
    TW_CHECK(f.filterCondition->matchType == FWP_MATCH_EQUAL);
  }
}

// The service's own permits, translated: one per layer, on the product's
// sublayer, the application id's bytes as given, the top 64-bit weight.
void CheckOwnTrafficPermits() {
  const std::vector<std::uint8_t> appId{0x5c, 0x00, 0x64, 0x00, 0x00, 0x00};
  const Guid sublayer{0x7D03AB64, 0x15D8, 0x40E9, {0xB1, 0xB7, 0x69, 0xF0, 0x33, 0x97, 0x0F, 0x98}};
  const auto permits = wfp::OwnTrafficPermits(sublayer, appId);
  const GUID layers[4] = {kConnectV4, kAcceptV4, kConnectV6, kAcceptV6};
  TW_CHECK(permits.size() == 4);
  for (std::size_t i = 0; i < permits.size() && i < 4; ++i) {
    wfp::AppPermitRecords r;
    wfp::Translate(permits[i], r);
    const FWPM_FILTER0& f = r.filter;
    TW_CHECK(IsNull(f.filterKey));
    CheckNamedObject("permit", f, L"Tarnwall Service Traffic");
    TW_CHECK(f.providerKey == nullptr);
    TW_CHECK(Same(f.layerKey, layers[i]));
    TW_CHECK(Same(f.subLayerKey, kSublayer));
    TW_CHECK(f.weight.type == FWP_UINT64 && f.weight.uint64 != nullptr);
    if (f.weight.uint64 != nullptr) TW_CHECK(*f.weight.uint64 == 0xFFFFFFFFFFFFFFFFULL);
    TW_CHECK(f.action.type == FWP_ACTION_PERMIT && f.action.type == 0x1002);
    TW_CHECK(IsNull(f.action.filterType) && f.rawContext == 0 && f.reserved == nullptr && f.filterId == 0);
    TW_CHECK(f.effectiveWeight.type == FWP_EMPTY);
    TW_CHECK(f.numFilterConditions == 1 && f.filterCondition == &r.condition);
    TW_CHECK(Same(r.condition.fieldKey, kAppId));
    TW_CHECK(r.condition.matchType == FWP_MATCH_EQUAL);
    const FWP_CONDITION_VALUE0& value = r.condition.conditionValue;
    TW_CHECK(value.type == FWP_BYTE_BLOB_TYPE && value.byteBlob != nullptr);
    if (value.byteBlob != nullptr) {
      TW_CHECK(value.byteBlob->size == appId.size() && value.byteBlob->data != nullptr &&
               std::equal(appId.begin(), appId.end(), value.byteBlob->data));
    }
  }
  // An empty id is passed as an empty blob, never a dangling pointer; any
  // other weight type as FWP_EMPTY.
  wfp::AppPermitRecord empty;
  empty.weightType = 0;
  wfp::AppPermitRecords r;
  wfp::Translate(empty, r);
  TW_CHECK(r.appId.size == 0 && r.appId.data == nullptr && r.filter.weight.type == FWP_EMPTY);
}

}  // namespace

int main() {
  CheckOwnTrafficPermits();
  Recorded recorded;
  {
    tarnwall::FilterEngine engine(std::make_unique<RecordingFilter>(recorded));
    engine.Open();
    TW_CHECK(engine.AddBlockFilters({u"203.0.113.7", u"2001:db8::1", u"198.51.100.0/24"}) ==
             std::vector<std::u16string>{u"198.51.100.0/24"});
  }

  if (wfp::SessionRecords s; TranslateTheOne("session", recorded.sessions, s)) {
    TW_CHECK(IsNull(s.session.sessionKey));
    TW_CHECK(s.session.displayData.name == nullptr && s.session.displayData.description == nullptr);
    TW_CHECK(s.session.flags == 0x00000001);  // FWPM_SESSION_FLAG_DYNAMIC
    TW_CHECK(s.session.txnWaitTimeoutInMSec == INFINITE);
    TW_CHECK(s.session.processId == 0 && s.session.sid == nullptr && s.session.username == nullptr);
    TW_CHECK(!s.session.kernelMode);
  }

  if (wfp::ProviderRecords p; TranslateTheOne("provider", recorded.providers, p)) {
    TW_CHECK(Same(p.provider.providerKey, kProvider));
    CheckNamedObject("provider", p.provider, L"Tarnwall Provider");
    TW_CHECK(p.provider.serviceName == nullptr);
  }

  if (wfp::SublayerRecords l; TranslateTheOne("sublayer", recorded.sublayers, l)) {
    TW_CHECK(Same(l.sublayer.subLayerKey, kSublayer));
    CheckNamedObject("sublayer", l.sublayer, L"Tarnwall Sublayer");
    TW_CHECK(l.sublayer.providerKey != nullptr && Same(*l.sublayer.providerKey, kProvider));
    TW_CHECK(l.sublayer.weight == 0);
  }

  TW_CHECK(recorded.filters.size() == 4);
  if (recorded.filters.size() == 4) {
    const GUID layers[4] = {kConnectV4, kAcceptV4, kConnectV6, kAcceptV6};
    for (int i = 0; i < 4; ++i) {
      wfp::FilterRecords f;
      wfp::Translate(recorded.filters[i], f);
      CheckFilterCommon(f.filter, layers[i]);
      const FWP_CONDITION_VALUE0& value = f.filter.filterCondition->conditionValue;
      if (i < 2) {
        TW_CHECK(value.type == FWP_V4_ADDR_MASK && value.type == 0x100);
        TW_CHECK(value.v4AddrMask != nullptr);
        if (value.v4AddrMask != nullptr) {
          TW_CHECK(value.v4AddrMask->addr == 0xCB007107);
          TW_CHECK(value.v4AddrMask->mask == 0xFFFFFFFF);
        }
      } else {
        const UINT8 expected[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01};
        TW_CHECK(value.type == FWP_V6_ADDR_MASK && value.type == 0x101);
        TW_CHECK(value.v6AddrMask != nullptr);
        if (value.v6AddrMask != nullptr) {
          TW_CHECK(std::memcmp(value.v6AddrMask->addr, expected, 16) == 0);
          TW_CHECK(value.v6AddrMask->prefixLength == 128);
        }
      }
    }
  }

  // InetPtonW and htonl agree with the engine's reading of the address.
  std::array<std::uint8_t, 16> bytes{};
  TW_CHECK(ParseAddressText(AddressFamily::kInet, "203.0.113.7", bytes));
  UINT32 network = 0;
  std::memcpy(&network, bytes.data(), 4);
  TW_CHECK(ntohl(network) == 0xCB007107);
  // InetPtonW takes and refuses what inet_pton does on Linux.
  for (const auto& row : tarnwall::test::kAddressTextRows) {
    std::array<std::uint8_t, 16> v4{}, v6{};
    tarnwall::checks::Expect(ParseAddressText(AddressFamily::kInet, row.text, v4) == row.v4 &&
                                 (!row.v4 || std::equal(v4.begin(), v4.begin() + 4, row.bytes.begin())),
                             std::string("IPv4 reading of ") + row.name);
    tarnwall::checks::Expect(
        ParseAddressText(AddressFamily::kInet6, row.text, v6) == row.v6 && (!row.v6 || v6 == row.bytes),
        std::string("IPv6 reading of ") + row.name);
  }

  return tarnwall::checks::CheckSummary("wfp_records_check");
}
