// The packet filter on the Windows Filtering Platform's management API
// (fwpuclnt): one engine session, records translated by WfpRecords.
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/PacketFilter.h"
#include "platform/windows/Handle.h"
#include "platform/windows/WfpRecords.h"

namespace tarnwall::platform {
namespace {

// FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE; mingw's headers lack the name.
constexpr UINT32 kNotifyOnDelete = 0x00000002;

// The ids of the session's committed filters: open addressing over 64-bit
// ids (0 is never an id), at most half full, backward-shift erase; 16 bytes
// or less per filter, where a node-based set would take some 50.
class IdSet {
 public:
  void Insert(UINT64 id) {
    if ((used + 1) * 2 > slots.size()) Grow();
    std::size_t i = Home(id);
    while (slots[i] != 0) {
      if (slots[i] == id) return;
      i = (i + 1) & mask;
    }
    slots[i] = id;
    ++used;
  }
  // true when `id` was held.
  bool Erase(UINT64 id) {
    if (slots.empty()) return false;
    std::size_t i = Home(id);
    while (slots[i] != id) {
      if (slots[i] == 0) return false;
      i = (i + 1) & mask;
    }
    slots[i] = 0;
    --used;
    for (std::size_t hole = i, j = (i + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
      if (((j - Home(slots[j])) & mask) >= ((j - hole) & mask)) {
        slots[hole] = slots[j];
        slots[j] = 0;
        hole = j;
      }
    }
    return true;
  }
  bool Contains(UINT64 id) const {
    if (slots.empty()) return false;
    for (std::size_t i = Home(id); slots[i] != 0; i = (i + 1) & mask) {
      if (slots[i] == id) return true;
    }
    return false;
  }
  template <typename Each>
  void ForEach(Each each) const {
    for (UINT64 id : slots) {
      if (id != 0) each(id);
    }
  }
  void Clear() {
    slots.clear();
    slots.shrink_to_fit();
    used = mask = 0;
  }

 private:
  std::size_t Home(UINT64 id) const {
    id ^= id >> 33;
    id *= 0xFF51AFD7ED558CCDULL;
    id ^= id >> 33;
    return static_cast<std::size_t>(id) & mask;
  }
  void Grow() {
    std::vector<UINT64> old = std::move(slots);
    slots.assign(old.empty() ? 1024 : old.size() * 2, 0);
    mask = slots.size() - 1;
    used = 0;
    for (UINT64 id : old) {
      if (id != 0) Insert(id);
    }
  }
  std::vector<UINT64> slots;
  std::size_t used = 0;
  std::size_t mask = 0;
};

// An engine session, closed with it: a dynamic session takes its provider,
// sublayer and filters along.
using UniqueEngine = windows::UniqueOwner<HANDLE, &::FwpmEngineClose0>;

// The class a pointer to member belongs to.
template <typename>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Class = C;
};

// An object a session adds once and CheckFilters looks up again to tell a
// live session from a dead one: whether it was added, and its key. `Record`
// is the FWPM record in its holder, `Key` the record's key, `AddCall` and
// `GetCall` the engine's calls to add it and to get it by that key.
template <auto Record, auto Key, auto AddCall, auto GetCall>
struct SessionObject {
  using Records = typename MemberOf<decltype(Record)>::Class;
  using Object = typename MemberOf<decltype(Key)>::Class;

  bool added = false;
  GUID key{};

  template <typename Portable>
  DWORD Add(HANDLE engine, const Portable& portable) {
    Records records;
    wfp::Translate(portable, records);
    const DWORD result = AddCall(engine, &(records.*Record), nullptr);
    if (result == ERROR_SUCCESS) {
      added = true;
      key = (records.*Record).*Key;
    }
    return result;
  }

  // The engine's answer to a look-up of the object by its key; `same`
  // tells whether the object found is still the one added (else
  // `different`).
  template <typename Same>
  DWORD Find(HANDLE engine, Same same, DWORD different) const {
    Object* found = nullptr;
    DWORD result = GetCall(engine, &key, &found);
    if (result == ERROR_SUCCESS && (found == nullptr || !same(*found))) result = different;
    if (found != nullptr) ::FwpmFreeMemory0(reinterpret_cast<void**>(&found));
    return result;
  }
};

using SessionProvider = SessionObject<&wfp::ProviderRecords::provider, &FWPM_PROVIDER0::providerKey,
                                      &::FwpmProviderAdd0, &::FwpmProviderGetByKey0>;
using SessionSublayer = SessionObject<&wfp::SublayerRecords::sublayer, &FWPM_SUBLAYER0::subLayerKey,
                                      &::FwpmSubLayerAdd0, &::FwpmSubLayerGetByKey0>;

Guid FromGuid(const GUID& in) {
  Guid out;
  out.data1 = in.Data1;
  out.data2 = in.Data2;
  out.data3 = in.Data3;
  std::copy(std::begin(in.Data4), std::end(in.Data4), out.data4.begin());
  return out;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The application id of this program's own file, as the engine names the
// program behind a connection.
DWORD OwnAppId(std::vector<std::uint8_t>& out) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return ::GetLastError();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return ERROR_FILENAME_EXCED_RANGE;
    path.resize(path.size() * 2);
  }
  FWP_BYTE_BLOB* blob = nullptr;
  const DWORD result = ::FwpmGetAppIdFromFileName0(path.c_str(), &blob);
  if (result != ERROR_SUCCESS) return result;
  out.assign(blob->data, blob->data + blob->size);
  ::FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  return ERROR_SUCCESS;
}

// A page of an enumeration, freed with it.
struct FilterPage {
  FWPM_FILTER0** entries = nullptr;
  UINT32 count = 0;
  FilterPage() = default;
  FilterPage(const FilterPage&) = delete;
  FilterPage& operator=(const FilterPage&) = delete;
  ~FilterPage() {
    if (entries != nullptr) ::FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  }
};

// Filters read from the engine per call of a thorough check.
constexpr UINT32 kEnumPage = 4096;

class WfpPacketFilter final : public PacketFilter {
 public:
  WfpPacketFilter() = default;
  WfpPacketFilter(const WfpPacketFilter&) = delete;
  WfpPacketFilter& operator=(const WfpPacketFilter&) = delete;
  ~WfpPacketFilter() override { CloseSession(); }

  Result OpenSession(const SessionRecord& record) override {
    if (engine) return kInvalidHandle;
    wfp::SessionRecords session;
    wfp::Translate(record, session);
    HANDLE handle = nullptr;
    // Local engine (null server), Windows NT authentication, own identity.
    const DWORD result = ::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session.session, &handle);
    if (result != ERROR_SUCCESS) return result;
    UniqueEngine opened(handle);
    // Every deletion of a filter, whoever made it, is reported to Lost();
    // the session's own are told apart by the bookkeeping below. No
    // template: the product's filters name no provider to select them by.
    FWPM_FILTER_SUBSCRIPTION0 subscription{};
    subscription.flags = kNotifyOnDelete;
    HANDLE change = nullptr;
    const DWORD subscribed =
        ::FwpmFilterSubscribeChanges0(opened.get(), &subscription, &WfpPacketFilter::Changed, this, &change);
    if (subscribed != ERROR_SUCCESS) return subscribed;
    engine = std::move(opened);
    changes = change;
    return kSuccess;
  }

  Result CloseSession() override {
    if (!engine) return kInvalidHandle;
    // No callback runs after the unsubscription returns; on a dead engine
    // it fails, and so does everything else: the handles are let go anyway.
    if (changes != nullptr) ::FwpmFilterUnsubscribeChanges0(engine.get(), changes);
    changes = nullptr;
    const DWORD result = ::FwpmEngineClose0(engine.release());
    std::lock_guard<std::mutex> lock(mutex);
    held.Clear();
    added.clear();
    deleted.clear();
    deletedIds.Clear();
    lost.clear();
    provider = {};
    sublayer = {};
    permits.clear();
    permitIds = {};
    permitsLost = false;
    return result;
  }

  Result AddProvider(const ProviderRecord& record) override {
    return engine ? provider.Add(engine.get(), record) : kInvalidHandle;
  }

  // With the sublayer come the permits of the service's own program (the
  // first failure to add them is the result; a later check adds them again).
  Result AddSublayer(const SublayerRecord& record) override {
    if (!engine) return kInvalidHandle;
    if (const DWORD result = sublayer.Add(engine.get(), record); result != ERROR_SUCCESS) return result;
    sublayerWeight = record.weight;
    std::vector<std::uint8_t> ownId;
    if (const DWORD result = OwnAppId(ownId); result != ERROR_SUCCESS) return result;
    appId = ownId;
    permits = wfp::OwnTrafficPermits(FromGuid(sublayer.key), ownId);
    std::size_t added = 0;
    return AddMissingPermits(added);
  }

  Result BeginTransaction() override {
    if (!engine) return kInvalidHandle;
    const DWORD result = ::FwpmTransactionBegin0(engine.get(), 0);  // read-write
    if (result == ERROR_SUCCESS) inTransaction = true;
    return result;
  }

  Result CommitTransaction() override {
    if (!engine) return kInvalidHandle;
    const DWORD result = ::FwpmTransactionCommit0(engine.get());
    // A failed commit leaves the transaction to the caller's abort.
    if (result == ERROR_SUCCESS) EndTransaction(true);
    return result;
  }

  Result AbortTransaction() override {
    if (!engine) return kInvalidHandle;
    const DWORD result = ::FwpmTransactionAbort0(engine.get());
    EndTransaction(false);
    return result;
  }

  Result AddFilter(const FilterRecord& record, std::uint64_t& id) override {
    if (!engine) return kInvalidHandle;
    wfp::FilterRecords filter;
    wfp::Translate(record, filter);
    UINT64 newId = 0;
    const DWORD result = ::FwpmFilterAdd0(engine.get(), &filter.filter, nullptr, &newId);
    if (result == ERROR_SUCCESS) {
      id = newId;
      std::lock_guard<std::mutex> lock(mutex);
      if (inTransaction)
        added.push_back(newId);
      else
        held.Insert(newId);
    }
    return result;
  }

  Result DeleteFilterById(std::uint64_t id) override {
    if (!engine) return kInvalidHandle;
    {
      // Marked before the call: the engine may report the deletion before
      // the call returns.
      std::lock_guard<std::mutex> lock(mutex);
      deleted.push_back(id);
      deletedIds.Insert(id);
    }
    const DWORD result = ::FwpmFilterDeleteById0(engine.get(), id);
    std::lock_guard<std::mutex> lock(mutex);
    if (result == ERROR_SUCCESS && !inTransaction) held.Erase(id);
    if (result != ERROR_SUCCESS || !inTransaction) {
      deleted.pop_back();
      // Still marked while an earlier deletion of the transaction names it.
      if (std::find(deleted.begin(), deleted.end(), id) == deleted.end()) deletedIds.Erase(id);
    }
    return result;
  }

  // The session is alive when the engine still knows its provider and its
  // sublayer as added (a dead engine's handle answers with an RPC or
  // session code; a sublayer of another weight is another's, made after
  // ours went). Filters deleted by others come through the subscription,
  // and the service's own permits are put back at once. `thorough` also
  // reads every filter of the four layers and compares those on the
  // product's sublayer: the session's own must be as added (a block filter
  // that is not is deleted and reported lost, a permit is replaced), a held
  // filter missing is lost (its notification missed), and any other filter
  // there is someone else's and deleted.
  Result CheckFilters(bool thorough, std::vector<std::uint64_t>& lostIds) override {
    lostIds.clear();
    repairs = {};
    if (!engine) return kInvalidHandle;
    if (!sublayer.added) return kFwpSublayerNotFound;
    if (provider.added) {
      const auto any = [](const FWPM_PROVIDER0&) { return true; };
      if (const DWORD result = provider.Find(engine.get(), any, kFwpProviderNotFound); result != ERROR_SUCCESS)
        return result;
    }
    const auto asAdded = [this](const FWPM_SUBLAYER0& found) { return found.weight == sublayerWeight; };
    if (const DWORD result = sublayer.Find(engine.get(), asAdded, kFwpSublayerNotFound); result != ERROR_SUCCESS)
      return result;
    CheckRepairs found;
    // The session has just been found alive: an enumeration that fails
    // now is left for the next thorough check rather than taken for a lost
    // session, whose rebuild would open what is held meanwhile.
    if (thorough) (void)CompareSublayer(found, lostIds);
    {
      std::lock_guard<std::mutex> lock(mutex);
      lostIds.insert(lostIds.end(), lost.begin(), lost.end());
      lost.clear();
      permitsLost = false;
    }
    // A permit that cannot be put back now is tried again at the next check.
    (void)AddMissingPermits(found.repairedObjects);
    repairs = found;
    return kSuccess;
  }

  CheckRepairs LastRepairs() const override { return repairs; }

  // A filter of the session (a block or a permit) deleted by someone else
  // since the last check.
  bool ChangesPending() override {
    std::lock_guard<std::mutex> lock(mutex);
    return !lost.empty() || permitsLost;
  }

 private:
  // The engine's report of a change (on a thread of its own).
  static void CALLBACK Changed(void* context, const FWPM_FILTER_CHANGE0* change) {
    auto* self = static_cast<WfpPacketFilter*>(context);
    if (change == nullptr || change->changeType != FWPM_CHANGE_DELETE) return;
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->deletedIds.Contains(change->filterId)) return;
    // Held: committed by this session and deleted by someone else.
    if (self->held.Erase(change->filterId)) {
      self->lost.push_back(change->filterId);
      return;
    }
    for (UINT64& id : self->permitIds) {
      if (id == change->filterId) {
        id = 0;
        self->permitsLost = true;
      }
    }
  }

  // Adds the permits of the service's own program that the session lacks,
  // outside a transaction; `added` counts them. The first failure, or 0.
  DWORD AddMissingPermits(std::size_t& added) {
    DWORD first = ERROR_SUCCESS;
    for (std::size_t i = 0; i < permits.size() && i < permitIds.size(); ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (permitIds[i] != 0) continue;
      }
      wfp::AppPermitRecords records;
      wfp::Translate(permits[i], records);
      UINT64 id = 0;
      const DWORD result = ::FwpmFilterAdd0(engine.get(), &records.filter, nullptr, &id);
      if (result != ERROR_SUCCESS) {
        if (first == ERROR_SUCCESS) first = result;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      permitIds[i] = id;
      ++added;
    }
    return first;
  }

  // Whether an enumerated filter is permit `i` as added: its layer, the
  // permit action, the top weight (as given, or as the engine assigned it)
  // and the one application-id condition of this program.
  bool IsPermitAsAdded(const FWPM_FILTER0& f, std::size_t i) const {
    if (i >= permits.size() || !SameGuid(f.layerKey, wfp::ToGuid(permits[i].layerKey))) return false;
    const auto top = [&](const FWP_VALUE0& w) {
      return w.type == FWP_UINT64 && w.uint64 != nullptr && *w.uint64 == permits[i].weight;
    };
    if (f.action.type != wfp::kActionPermit || !(top(f.weight) || top(f.effectiveWeight)) ||
        f.numFilterConditions != 1 || f.filterCondition == nullptr) {
      return false;
    }
    const FWPM_FILTER_CONDITION0& c = f.filterCondition[0];
    return SameGuid(c.fieldKey, wfp::ToGuid(wfp::kConditionAleAppId)) && c.matchType == FWP_MATCH_EQUAL &&
           c.conditionValue.type == FWP_BYTE_BLOB_TYPE && c.conditionValue.byteBlob != nullptr &&
           c.conditionValue.byteBlob->size == appId.size() &&
           (appId.empty() || std::memcmp(c.conditionValue.byteBlob->data, appId.data(), appId.size()) == 0);
  }

  // Whether an enumerated filter of the session's blocks still blocks by
  // the remote address (its weight is the engine's to pick).
  static bool IsBlockAsAdded(const FWPM_FILTER0& f) {
    return f.action.type == kActionBlock && f.numFilterConditions == 1 && f.filterCondition != nullptr &&
           SameGuid(f.filterCondition[0].fieldKey, wfp::ToGuid(kConditionIpRemoteAddress));
  }

  // The thorough comparison of the product's sublayer (CheckFilters). The
  // first failure of an enumeration call, with nothing changed; else 0.
  DWORD CompareSublayer(CheckRepairs& found, std::vector<std::uint64_t>& lostIds) {
    std::vector<UINT64> foreign, wrongBlocks, wrongPermits;
    IdSet seen;  // held block filters found as added
    for (const Guid& layer :
         {kLayerAleAuthConnectV4, kLayerAleAuthRecvAcceptV4, kLayerAleAuthConnectV6, kLayerAleAuthRecvAcceptV6}) {
      FWPM_FILTER_ENUM_TEMPLATE0 selection{};
      selection.layerKey = wfp::ToGuid(layer);
      selection.enumType = FWP_FILTER_ENUM_OVERLAPPING;
      selection.actionMask = 0xFFFFFFFF;
      HANDLE enumeration = nullptr;
      if (const DWORD r = ::FwpmFilterCreateEnumHandle0(engine.get(), &selection, &enumeration); r != ERROR_SUCCESS)
        return r;
      DWORD result = ERROR_SUCCESS;
      for (;;) {
        FilterPage page;
        result = ::FwpmFilterEnum0(engine.get(), enumeration, kEnumPage, &page.entries, &page.count);
        if (result != ERROR_SUCCESS || page.count == 0) break;
        std::lock_guard<std::mutex> lock(mutex);
        for (UINT32 n = 0; n < page.count; ++n) {
          const FWPM_FILTER0& f = *page.entries[n];
          if (!SameGuid(f.subLayerKey, sublayer.key)) continue;
          const auto permit = std::find(permitIds.begin(), permitIds.end(), f.filterId);
          if (permit != permitIds.end()) {
            if (!IsPermitAsAdded(f, static_cast<std::size_t>(permit - permitIds.begin()))) {
              wrongPermits.push_back(f.filterId);
            }
          } else if (held.Contains(f.filterId)) {
            if (IsBlockAsAdded(f)) {
              seen.Insert(f.filterId);
            } else {
              wrongBlocks.push_back(f.filterId);
            }
          } else {
            foreign.push_back(f.filterId);
          }
        }
      }
      ::FwpmFilterDestroyEnumHandle0(engine.get(), enumeration);
      if (result != ERROR_SUCCESS) return result;
    }
    {
      // Held but not found as added: lost, each once (the subscription may
      // report some of them later; they are no longer held then).
      std::lock_guard<std::mutex> lock(mutex);
      std::vector<UINT64> gone;
      held.ForEach([&](UINT64 id) {
        if (!seen.Contains(id)) gone.push_back(id);
      });
      for (UINT64 id : gone) {
        held.Erase(id);
        lostIds.push_back(id);
      }
      for (UINT64& id : permitIds) {
        if (std::find(wrongPermits.begin(), wrongPermits.end(), id) != wrongPermits.end()) id = 0;
      }
    }
    for (UINT64 id : wrongBlocks) ::FwpmFilterDeleteById0(engine.get(), id);
    // Replaced permits are put back by CheckFilters with the missing ones,
    // and counted there.
    for (UINT64 id : wrongPermits) ::FwpmFilterDeleteById0(engine.get(), id);
    for (UINT64 id : foreign) {
      const DWORD result = ::FwpmFilterDeleteById0(engine.get(), id);
      if (result == ERROR_SUCCESS) ++found.foreignRemoved;
    }
    return ERROR_SUCCESS;
  }

  void EndTransaction(bool committed) {
    std::lock_guard<std::mutex> lock(mutex);
    if (committed) {
      for (UINT64 id : added) held.Insert(id);
      for (UINT64 id : deleted) held.Erase(id);
    }
    added.clear();
    deleted.clear();
    deletedIds.Clear();
    inTransaction = false;
  }

  UniqueEngine engine;       // the session
  HANDLE changes = nullptr;  // the subscription, ended before the session
  SessionProvider provider;
  SessionSublayer sublayer;
  std::uint16_t sublayerWeight = 0;
  std::vector<std::uint8_t> appId;            // the service's own program
  std::vector<wfp::AppPermitRecord> permits;  // its permits, one per layer
  CheckRepairs repairs;                       // by the last CheckFilters
  bool inTransaction = false;
  // Shared with the callback's thread.
  std::mutex mutex;
  IdSet held;                         // committed filters of this session
  std::vector<UINT64> added;          // by the open transaction
  std::vector<UINT64> deleted;        // by the open transaction (or the call under way)
  IdSet deletedIds;                   // the same, for the callback's look-up
  std::vector<UINT64> lost;           // deleted by others, not yet reported
  std::array<UINT64, 4> permitIds{};  // of `permits`; 0: not held
  bool permitsLost = false;           // one deleted by others since the check
};

}  // namespace

std::unique_ptr<PacketFilter> MakeSystemPacketFilter() { return std::make_unique<WfpPacketFilter>(); }

}  // namespace tarnwall::platform
