// The packet filter on the Windows Filtering Platform's management API
// (fwpuclnt): one engine session, records translated by WfpRecords.
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/PacketFilter.h"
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

class WfpPacketFilter final : public PacketFilter {
 public:
  WfpPacketFilter() = default;
  WfpPacketFilter(const WfpPacketFilter&) = delete;
  WfpPacketFilter& operator=(const WfpPacketFilter&) = delete;
  ~WfpPacketFilter() override { CloseSession(); }

  Result OpenSession(const SessionRecord& record) override {
    if (engine != nullptr) return kInvalidHandle;
    wfp::SessionRecords session;
    wfp::Translate(record, session);
    HANDLE handle = nullptr;
    // Local engine (null server), Windows NT authentication, own identity.
    const DWORD result = ::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session.session, &handle);
    if (result != ERROR_SUCCESS) return result;
    engine = handle;
    // Every deletion of a filter, whoever made it, is reported to Lost();
    // the session's own are told apart by the bookkeeping below. No
    // template: the product's filters name no provider to select them by.
    FWPM_FILTER_SUBSCRIPTION0 subscription{};
    subscription.flags = kNotifyOnDelete;
    HANDLE change = nullptr;
    const DWORD subscribed =
        ::FwpmFilterSubscribeChanges0(engine, &subscription, &WfpPacketFilter::Changed, this, &change);
    if (subscribed != ERROR_SUCCESS) {
      ::FwpmEngineClose0(engine);
      engine = nullptr;
      return subscribed;
    }
    changes = change;
    return kSuccess;
  }

  Result CloseSession() override {
    if (engine == nullptr) return kInvalidHandle;
    // No callback runs after the unsubscription returns; on a dead engine
    // it fails, and so does everything else: the handles are let go anyway.
    if (changes != nullptr) ::FwpmFilterUnsubscribeChanges0(engine, changes);
    changes = nullptr;
    // A dynamic session takes its provider, sublayer and filters with it.
    const DWORD result = ::FwpmEngineClose0(engine);
    engine = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    held.Clear();
    added.clear();
    deleted.clear();
    deletedIds.Clear();
    lost.clear();
    haveProvider = haveSublayer = false;
    return result;
  }

  Result AddProvider(const ProviderRecord& record) override {
    if (engine == nullptr) return kInvalidHandle;
    wfp::ProviderRecords provider;
    wfp::Translate(record, provider);
    const DWORD result = ::FwpmProviderAdd0(engine, &provider.provider, nullptr);
    if (result == ERROR_SUCCESS) {
      haveProvider = true;
      providerKey = provider.provider.providerKey;
    }
    return result;
  }

  Result AddSublayer(const SublayerRecord& record) override {
    if (engine == nullptr) return kInvalidHandle;
    wfp::SublayerRecords sublayer;
    wfp::Translate(record, sublayer);
    const DWORD result = ::FwpmSubLayerAdd0(engine, &sublayer.sublayer, nullptr);
    if (result == ERROR_SUCCESS) {
      haveSublayer = true;
      sublayerKey = sublayer.sublayer.subLayerKey;
    }
    return result;
  }

  Result BeginTransaction() override {
    if (engine == nullptr) return kInvalidHandle;
    const DWORD result = ::FwpmTransactionBegin0(engine, 0);  // read-write
    if (result == ERROR_SUCCESS) inTransaction = true;
    return result;
  }

  Result CommitTransaction() override {
    if (engine == nullptr) return kInvalidHandle;
    const DWORD result = ::FwpmTransactionCommit0(engine);
    // A failed commit leaves the transaction to the caller's abort.
    if (result == ERROR_SUCCESS) EndTransaction(true);
    return result;
  }

  Result AbortTransaction() override {
    if (engine == nullptr) return kInvalidHandle;
    const DWORD result = ::FwpmTransactionAbort0(engine);
    EndTransaction(false);
    return result;
  }

  Result AddFilter(const FilterRecord& record, std::uint64_t& id) override {
    if (engine == nullptr) return kInvalidHandle;
    wfp::FilterRecords filter;
    wfp::Translate(record, filter);
    UINT64 newId = 0;
    const DWORD result = ::FwpmFilterAdd0(engine, &filter.filter, nullptr, &newId);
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
    if (engine == nullptr) return kInvalidHandle;
    {
      // Marked before the call: the engine may report the deletion before
      // the call returns.
      std::lock_guard<std::mutex> lock(mutex);
      deleted.push_back(id);
      deletedIds.Insert(id);
    }
    const DWORD result = ::FwpmFilterDeleteById0(engine, id);
    std::lock_guard<std::mutex> lock(mutex);
    if (result == ERROR_SUCCESS && !inTransaction) held.Erase(id);
    if (result != ERROR_SUCCESS || !inTransaction) {
      deleted.pop_back();
      // Still marked while an earlier deletion of the transaction names it.
      if (std::find(deleted.begin(), deleted.end(), id) == deleted.end()) deletedIds.Erase(id);
    }
    return result;
  }

  // The session is alive when the engine still knows its provider and
  // sublayer (a dead engine's handle answers with an RPC or session code);
  // filters deleted by others came through the subscription. The engine
  // reports every deletion, so `thorough` has nothing more to read.
  Result CheckFilters(bool thorough, std::vector<std::uint64_t>& lostIds) override {
    (void)thorough;
    lostIds.clear();
    if (engine == nullptr) return kInvalidHandle;
    if (!haveSublayer) return kFwpSublayerNotFound;
    if (haveProvider) {
      FWPM_PROVIDER0* provider = nullptr;
      const DWORD result = ::FwpmProviderGetByKey0(engine, &providerKey, &provider);
      if (provider != nullptr) ::FwpmFreeMemory0(reinterpret_cast<void**>(&provider));
      if (result != ERROR_SUCCESS) return result;
    }
    FWPM_SUBLAYER0* sublayer = nullptr;
    const DWORD result = ::FwpmSubLayerGetByKey0(engine, &sublayerKey, &sublayer);
    if (sublayer != nullptr) ::FwpmFreeMemory0(reinterpret_cast<void**>(&sublayer));
    if (result != ERROR_SUCCESS) return result;
    std::lock_guard<std::mutex> lock(mutex);
    lostIds.swap(lost);
    lost.clear();
    return kSuccess;
  }

 private:
  // The engine's report of a change (on a thread of its own).
  static void CALLBACK Changed(void* context, const FWPM_FILTER_CHANGE0* change) {
    auto* self = static_cast<WfpPacketFilter*>(context);
    if (change == nullptr || change->changeType != FWPM_CHANGE_DELETE) return;
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->deletedIds.Contains(change->filterId)) return;
    // Held: committed by this session and deleted by someone else.
    if (self->held.Erase(change->filterId)) self->lost.push_back(change->filterId);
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

  HANDLE engine = nullptr;   // the session; owned, closed by the destructor
  HANDLE changes = nullptr;  // the subscription, ended before the session
  bool haveProvider = false, haveSublayer = false;
  GUID providerKey{}, sublayerKey{};
  bool inTransaction = false;
  // Shared with the callback's thread.
  std::mutex mutex;
  IdSet held;                   // committed filters of this session
  std::vector<UINT64> added;    // by the open transaction
  std::vector<UINT64> deleted;  // by the open transaction (or the call under way)
  IdSet deletedIds;             // the same, for the callback's look-up
  std::vector<UINT64> lost;     // deleted by others, not yet reported
};

}  // namespace

std::unique_ptr<PacketFilter> MakeSystemPacketFilter() { return std::make_unique<WfpPacketFilter>(); }

}  // namespace tarnwall::platform
