// The FWPM records the filter engine hands to WFP: FilterEngine runs on a
// recording packet filter, and every record it passed is translated and
// checked field for field. A plain program (the cross build has no test
// framework): prints each failed check and exits non-zero.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "filter/FilterEngine.h"
#include "platform/AddressText.h"
#include "platform/windows/WfpRecords.h"

namespace {

using namespace tarnwall::platform;

// Runs FilterEngine against a recording PacketFilter, then translates the captured session,
// provider, sublayer and filter records into FWPM structures and compares their fields with
// expected values. The engine lives in an inner block of main, while the recording outlives it and
// is read afterwards. Each failed check adds to this counter and the run goes on, so one run can
// report several mismatches; the exit code comes from the counter at the end.
int failures = 0;

// A failed check doesn't leave the function, so code that dereferences or indexes afterwards needs
// its own guard. The do-while makes the macro one statement, usable under an unbraced if. Commas
// inside braces alone would split the macro argument; they have to sit inside parentheses, as in
// the AddBlockFilters call.
#define CHECK(condition)                                                     \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

// A GUID is 16 bytes with no padding, so comparing memory compares values.
bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool IsNull(const GUID& g) { return Same(g, GUID{}); }
// A missing name counts as a mismatch and never reaches wcscmp, which needs a valid pointer.
bool Named(const wchar_t* name, const wchar_t* expected) { return name != nullptr && std::wcscmp(name, expected) == 0; }

// Written out from the system's definitions, independently of the product's constants.
const GUID kConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
const GUID kAcceptV4{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
const GUID kConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
const GUID kAcceptV6{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
const GUID kRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
// Expected in two places: as the provider's own key and as the key the sublayer points to.
const GUID kProvider{0xc31f41ca, 0x1fee, 0x487f, {0x9f, 0x4a, 0x64, 0xe6, 0x6d, 0x73, 0x54, 0xe8}};
const GUID kSublayer{0x7d03ab64, 0x15d8, 0x40e9, {0xb1, 0xb7, 0x69, 0xf0, 0x33, 0x97, 0x0f, 0x98}};

// Each vector keeps call order, and the filter checks in main depend on it because they pick the
// expected layer by index.
struct Recorded {
  std::vector<SessionRecord> sessions;
  std::vector<ProviderRecord> providers;
  std::vector<SublayerRecord> sublayers;
  std::vector<FilterRecord> filters;
};

// Reports success for every call, so the engine isn't sent down an error path here. Only the
// session, provider, sublayer and filter additions leave a trace; closing, transactions and
// deletions are accepted without being recorded. It holds a reference to the Recorded it is given,
// which must therefore outlive the engine that owns this object.
class RecordingFilter final : public PacketFilter {
 public:
  explicit RecordingFilter(Recorded& out) : out(out) {}
  Result OpenSession(const SessionRecord& r) override { out.sessions.push_back(r); return kSuccess; }
  Result CloseSession() override { return kSuccess; }
  Result AddProvider(const ProviderRecord& r) override { out.providers.push_back(r); return kSuccess; }
  Result AddSublayer(const SublayerRecord& r) override { out.sublayers.push_back(r); return kSuccess; }
  Result BeginTransaction() override { return kSuccess; }
  Result CommitTransaction() override { return kSuccess; }
  Result AbortTransaction() override { return kSuccess; }
  Result AddFilter(const FilterRecord& r, std::uint64_t& id) override {
    out.filters.push_back(r);
    // Taken after the push, so ids run 1, 2, 3, 4: distinct and never zero.
    id = out.filters.size();
    return kSuccess;
  }
  // Leaves the recorded filters in place, so a deletion, even during engine teardown, can't empty
  // the list before main reads it.
  Result DeleteFilterById(std::uint64_t) override { return kSuccess; }

 private:
  Recorded& out;
};

// Covers what the IPv4 and IPv6 filters have in common; only the layer differs between calls. The
// address value depends on the family and is checked in main.
void CheckFilterCommon(const FWPM_FILTER0& f, const GUID& layer) {
  CHECK(IsNull(f.filterKey));
  CHECK(Named(f.displayData.name, L"Tarnwall Block IP Filter"));
  CHECK(f.displayData.description == nullptr);
  CHECK(f.flags == 0);
  CHECK(f.providerKey == nullptr);
  CHECK(f.providerData.size == 0 && f.providerData.data == nullptr);
  CHECK(Same(f.layerKey, layer));
  CHECK(Same(f.subLayerKey, kSublayer));
  // An empty weight leaves the choice to WFP, which also fills in filterId and effectiveWeight;
  // those are expected to be blank below.
  CHECK(f.weight.type == FWP_EMPTY);
  CHECK(f.numFilterConditions == 1);
  CHECK(f.filterCondition != nullptr);
  // The literal pins the number itself, so a header that defined the constant differently would
  // fail here too.
  CHECK(f.action.type == FWP_ACTION_BLOCK && f.action.type == 0x1001);
  CHECK(IsNull(f.action.filterType));
  CHECK(f.rawContext == 0);
  CHECK(f.reserved == nullptr);
  CHECK(f.filterId == 0);
  CHECK(f.effectiveWeight.type == FWP_EMPTY);
  if (f.filterCondition != nullptr) {
    CHECK(Same(f.filterCondition->fieldKey, kRemoteAddress));
    CHECK(f.filterCondition->matchType == FWP_MATCH_EQUAL);
  }
}

}  // namespace

int main() {
  Recorded recorded;
  {
    tarnwall::FilterEngine engine(std::make_unique<RecordingFilter>(recorded));
    engine.Open();
    // The return value lists the entries that were not taken, here the one with a prefix length.
    // The two plain addresses are accepted and give the four filter records expected further down.
    CHECK(engine.AddBlockFilters({u"203.0.113.7", u"2001:db8::1", u"198.51.100.0/24"}) ==
          std::vector<std::u16string>{u"198.51.100.0/24"});
  }

  CHECK(recorded.sessions.size() == 1);
  if (!recorded.sessions.empty()) {
    wfp::SessionRecords s;
    wfp::Translate(recorded.sessions[0], s);
    CHECK(IsNull(s.session.sessionKey));
    CHECK(s.session.displayData.name == nullptr && s.session.displayData.description == nullptr);
    CHECK(s.session.flags == 0x00000001);  // FWPM_SESSION_FLAG_DYNAMIC
    CHECK(s.session.txnWaitTimeoutInMSec == INFINITE);
    CHECK(s.session.processId == 0 && s.session.sid == nullptr && s.session.username == nullptr);
    CHECK(!s.session.kernelMode);
  }

  CHECK(recorded.providers.size() == 1);
  if (!recorded.providers.empty()) {
    wfp::ProviderRecords p;
    wfp::Translate(recorded.providers[0], p);
    CHECK(Same(p.provider.providerKey, kProvider));
    CHECK(Named(p.provider.displayData.name, L"Tarnwall Provider"));
    CHECK(p.provider.displayData.description == nullptr);
    CHECK(p.provider.flags == 0);
    CHECK(p.provider.providerData.size == 0 && p.provider.providerData.data == nullptr);
    CHECK(p.provider.serviceName == nullptr);
  }

  CHECK(recorded.sublayers.size() == 1);
  if (!recorded.sublayers.empty()) {
    wfp::SublayerRecords l;
    wfp::Translate(recorded.sublayers[0], l);
    CHECK(Same(l.sublayer.subLayerKey, kSublayer));
    CHECK(Named(l.sublayer.displayData.name, L"Tarnwall Sublayer"));
    CHECK(l.sublayer.displayData.description == nullptr);
    CHECK(l.sublayer.flags == 0);
    // The null test has to come first, since && then skips the dereference.
    CHECK(l.sublayer.providerKey != nullptr && Same(*l.sublayer.providerKey, kProvider));
    CHECK(l.sublayer.providerData.size == 0 && l.sublayer.providerData.data == nullptr);
    CHECK(l.sublayer.weight == 0);
  }

  CHECK(recorded.filters.size() == 4);
  // The loop reads exactly four entries, so any other count is reported above and the loop is
  // skipped.
  if (recorded.filters.size() == 4) {
    // Follows the order of the input addresses, IPv4 then IPv6, with connect before accept for
    // each. A change in the order the engine adds filters fails here even if the set of filters is
    // the same.
    const GUID layers[4] = {kConnectV4, kAcceptV4, kConnectV6, kAcceptV6};
    for (int i = 0; i < 4; ++i) {
      wfp::FilterRecords f;
      wfp::Translate(recorded.filters[i], f);
      CheckFilterCommon(f.filter, layers[i]);
      const FWP_CONDITION_VALUE0& value = f.filter.filterCondition->conditionValue;
      if (i < 2) {
        CHECK(value.type == FWP_V4_ADDR_MASK && value.type == 0x100);
        CHECK(value.v4AddrMask != nullptr);
        if (value.v4AddrMask != nullptr) {
          // Host byte order: 203 is 0xCB, 0 is 0x00, 113 is 0x71 and 7 is 0x07. The full mask
          // makes it match that single address.
          CHECK(value.v4AddrMask->addr == 0xCB007107);
          CHECK(value.v4AddrMask->mask == 0xFFFFFFFF);
        }
      } else {
        // IPv6 stays a byte array in network order, so no swap applies, and prefix length 128
        // again means one address.
        const UINT8 expected[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01};
        CHECK(value.type == FWP_V6_ADDR_MASK && value.type == 0x101);
        CHECK(value.v6AddrMask != nullptr);
        if (value.v6AddrMask != nullptr) {
          CHECK(std::memcmp(value.v6AddrMask->addr, expected, 16) == 0);
          CHECK(value.v6AddrMask->prefixLength == 128);
        }
      }
    }
  }

  // InetPtonW and htonl agree with the engine's reading of the address.
  std::array<std::uint8_t, 16> bytes{};
  CHECK(ParseAddressText(AddressFamily::kInet, u"203.0.113.7", bytes));
  UINT32 network = 0;
  // An IPv4 address takes the first four of the 16 bytes, in network order. On a little-endian
  // machine CB 00 71 07 loads as 0x077100CB, and ntohl turns it into 0xCB007107, the value the
  // filter records carry.
  std::memcpy(&network, bytes.data(), 4);
  CHECK(ntohl(network) == 0xCB007107);
  // The parser accepts a bare address only: a leading space or a prefix length makes it return
  // false.
  CHECK(!ParseAddressText(AddressFamily::kInet, u" 203.0.113.7", bytes));
  CHECK(!ParseAddressText(AddressFamily::kInet6, u"2001:db8::/32", bytes));

  if (failures == 0) std::printf("wfp_records_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
