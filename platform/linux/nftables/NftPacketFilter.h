// The packet filter on nftables: one netlink socket per session, owning one
// table; see README.md in this folder for how sessions, layers, filters and
// transactions map onto tables, chains, sets and batches. Each address
// family has one set, looked up by both of its layers' rules (destination on
// output, source on input); a filter of either layer holds the address's
// element, which stays in the set while any filter holds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PacketFilter.h"
#include "platform/linux/MemoryRoom.h"
#include "platform/linux/nftables/NftElements.h"

struct mnl_socket;
struct nlmsghdr;

namespace tarnwall::platform {

// The kernel's errno for a netlink request as the filter engine's code: a
// table, chain, set or element that is missing or exists already is
// FWP_E_NOT_FOUND or FWP_E_ALREADY_EXISTS, as the engine reports its own
// objects; any other value reads as for every Linux backend
// (platform/linux/Errno.h).
Result NetlinkResultFromErrno(int error);

class NftPacketFilter final : public PacketFilter {
 public:
  // Name of the session's table (family inet).
  static constexpr const char* kTableName = "tarnwall";

  NftPacketFilter();
  ~NftPacketFilter() override;
  NftPacketFilter(const NftPacketFilter&) = delete;
  NftPacketFilter& operator=(const NftPacketFilter&) = delete;

  Result OpenSession(const SessionRecord& session) override;
  Result CloseSession() override;
  Result AddProvider(const ProviderRecord& provider) override;
  Result AddSublayer(const SublayerRecord& sublayer) override;
  Result BeginTransaction() override;
  Result CommitTransaction() override;
  Result AbortTransaction() override;
  Result AddFilter(const FilterRecord& filter, std::uint64_t& id) override;
  Result DeleteFilterById(std::uint64_t id) override;
  // The low 32 bits of an id are its family and slot, and a slot holds one
  // live pair at a time; the generation is the slot's own.
  bool ShortIds() const override { return true; }
  std::uint64_t WholeId(std::uint32_t low) const override;
  // See PacketFilter::CheckFilters. Each call reads the nftables
  // notifications of the network namespace (changes to the session's table
  // by anyone but this session's own commits) and compares the whole table
  // with the one made: its flags, both sets' types, flags and sizes, both
  // base chains' hooks, priorities, policies and types, and every rule,
  // exactly. A difference is mended in place, make before break
  // (RepairStructure); only a table gone ends the session. A lost element
  // loses every filter that held it: their ids are reported once and freed,
  // so adding the address again puts the element back. Elements added to
  // the sets by others, heard in the notifications, are deleted. When
  // notifications may have been missed (a full queue, a listener out of its
  // group, a ruleset generation that moved unheard) both sets are replaced
  // by sets filled from the bookkeeping, make before break, which mends
  // every loss and drops every foreign element at once. `thorough` compares
  // the held elements that the round of ChangesPending slices has not
  // compared yet (all of them when it has not begun).
  Result CheckFilters(bool thorough, std::vector<std::uint64_t>& lost) override;
  CheckRepairs LastRepairs() const override { return repairs; }
  // Reads the notifications queued since the last look: true when any of
  // them touched the session's table, or notifications may have been
  // missed; then a CheckFilters is due. Otherwise it compares the next
  // slice of the held elements with the kernel's sets (1/kCompareRound of
  // them; true when one is missing). Cheap: one read of the queue, one of
  // the listener's groups, one of the ruleset generation and a request or
  // two of a few hundred elements.
  bool ChangesPending() override;
  void ExpectAddresses(std::size_t v4, std::size_t v6) override;
  // A transaction is one netlink batch; past this many bytes of element
  // messages a larger batch only costs more on the kernel's side (it keeps
  // a notification per element until the batch ends), measured by
  // bench/nft_floor_bench.cpp over 1 KiB to 1 MiB.
  static constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
  bool TransactionFull() const override;

  // Elements a set is made for: what it will hold with half as much again
  // on top, and at least kMinimumSetSize. The kernel takes the size as a
  // hard cap (an element past it fails the whole batch), so a set about to
  // outgrow it is replaced by a larger one first; see CommitChanges.
  static constexpr std::size_t kMinimumSetSize = 65536;
  static std::size_t SetSizeFor(std::size_t elements);
  // The size the family's set was made with (for the tests).
  std::size_t SetCapacity(bool v6) const { return sets[v6 ? 1 : 0].capacity; }
  // The name the family's set has now (it alternates when a set is made
  // again beside the old one).
  const char* SetName(bool v6) const { return sets[v6 ? 1 : 0].name; }

  // Bytes held by the id and element bookkeeping (for the memory benchmark).
  std::size_t BookkeepingBytes() const;

  // A batch that adds elements is sent only while the memory group's room
  // stays above a reserve (a quarter of the limit, at least kMinMemoryReserve)
  // after kElementCharge bytes per added element: the group is charged for
  // the kernel's elements, and past its limit the OOM killer ends the
  // service (and with it the table) instead of failing the batch. Refused,
  // the commit fails with kNotEnoughMemory and changes nothing, as the
  // kernel's own ENOMEM would. Without a limit nothing is refused.
  static constexpr std::uint64_t kElementCharge = 256;
  static constexpr std::uint64_t kMinMemoryReserve = std::uint64_t{32} << 20;
  // Where the room is read from (MemoryRoom; tests give their own).
  void SetMemoryRoomSource(std::function<std::optional<MemoryHeadroom>()> source) { memoryRoom = std::move(source); }

  // For tests of a batch the kernel refuses part of: the next commit's batch
  // names, in its n-th element message (counted from 1), a set that does not
  // exist, so the kernel itself refuses that message and with it the whole
  // batch. Used up by that commit; 0 disarms it.
  void SpoilElementMessage(std::size_t n) { spoiledMessage = n; }

 private:
  struct SocketCloser {
    void operator()(mnl_socket* socket) const noexcept;
  };
  // One filter change of the open transaction, in call order (for the undo
  // and for giving deleted filters' slots back after the commit).
  struct Change {
    bool v6;
    bool added;  // false: deleted
    std::uint32_t index;
  };
  // The element changes of one family's set in the open transaction, written
  // when they happen (an element's first holder came, its last went) as
  // NEWSETELEM and DELSETELEM messages in that order; the commit sends them
  // as they are. In call order an element alternates between coming and
  // going, so every message is valid where it stands in the batch.
  struct ElementMessages {
    std::vector<char> data;    // finished messages, then the open one
    std::size_t used = 0;      // bytes of `data` in use
    std::size_t open = 0;      // offset of the open message
    std::size_t elements = 0;  // elements in the open message; 0: none open
    bool adding = false;       // kind of the open message
  };
  // One address family's share of the session (N: 4 bytes for IPv4, 16 for
  // IPv6): the ids of its filters, the reference counts of its set's
  // elements, the open transaction's element messages, and elements deleted
  // from outside that are not reported yet.
  template <std::size_t N>
  struct Family {
    explicit Family(std::uint64_t familyBit) : filters(familyBit) {}
    // The family's address from the first N of `bytes` (network order).
    static nft::Address<N> Read(const std::uint8_t* bytes) {
      nft::Address<N> address;
      std::memcpy(address.data(), bytes, N);
      return address;
    }
    nft::ElementCounts<N> counts;
    nft::FilterSlots<N> filters;
    ElementMessages elements;
    std::vector<nft::Address<N>> gone;
    std::vector<nft::Address<N>> foreign;  // added by others, heard
  };
  // f(family, index) for IPv4 (index 0, also into `sets`) and then IPv6 (1);
  // WithFamily calls it for the one family.
  template <typename F>
  void ForEachFamily(F&& f) {
    f(family4, std::size_t{0});
    f(family6, std::size_t{1});
  }
  template <typename F>
  void WithFamily(bool v6, F&& f) {
    if (v6)
      f(family6, std::size_t{1});
    else
      f(family4, std::size_t{0});
  }
  class Batch;

 public:
  // What the kernel holds of the table (NftStructure.cpp).
  struct StructureView;

 private:
  // What differs between the kernel's table and the one made.
  struct StructureDifference {
    bool tableFlags = false;
    std::array<bool, 2> set{};  // a family's set missing or not as made
    bool chains = false;        // the chains or their rules
    std::size_t objects = 0;    // objects that differ, are missing or are someone else's
  };
  // One family's set in the kernel: its name (the canonical one, or the
  // other while it is being replaced), the size it was made with, the
  // elements it holds as of the last commit, the most the open transaction
  // makes it hold at any point of its batch, and the size asked for.
  struct SetState {
    const char* name = nullptr;
    std::size_t capacity = 0;
    std::size_t committed = 0;
    std::size_t peak = 0;
    std::size_t wanted = 0;
  };
  // An element change whose reference count is yet to be looked up; see
  // QueueElement.
  struct PendingElement {
    std::size_t hash;
    nft::Address<16> address;  // the first 4 bytes for IPv4
    bool v6;
    bool add;
  };
  static constexpr std::size_t kPendingElements = 16;
  // ChangesPending calls over which the element comparison spreads one
  // round: an hour at one call a second, the period of the thorough check
  // the worker asks for (which then compares only what the round left).
  static constexpr std::size_t kCompareRound = 3600;

  template <std::size_t N>
  static void Record(ElementMessages& messages, bool add, const char* set, const nft::Address<N>& address);
  Result Send(Batch& batch);
  Result CommitChanges();
  void SpoilIfAsked(Batch& batch);
  void ResetSets();
  void AppendSet(Batch& batch, std::size_t family, const char* name, std::size_t capacity) const;
  static void AppendTable(Batch& batch, bool create);
  static void AppendChains(Batch& batch);
  void AppendRules(Batch& batch) const;
  void AppendRuleFlush(Batch& batch) const;
  static void AppendSetDelete(Batch& batch, const char* name);
  static void AppendChainDelete(Batch& batch, const char* name);
  Result FillSet(std::size_t family, const char* name);
  Result MoveSets(const std::array<std::size_t, 2>& capacity, bool withChanges);
  void QueueElement(bool v6, bool add, const std::uint8_t* address);
  void ApplyPending(const PendingElement& element);
  void DrainPending();
  void RestoreSetNames();
  void UndoChanges();
  void ClearChanges();
  Result OpenTransaction() const;
  void EndTransaction();

  // The loss checks (NftCheck.cpp).
  Result OpenMonitor(bool fresh = true);
  Result ReadGeneration(std::uint32_t& generation);
  void PauseMonitor();
  void ResumeMonitor();
  void ReadNotifications();
  Result CheckStructure();
  Result ReadStructure(StructureView& view);
  StructureDifference Compare(const StructureView& view) const;
  Result RepairStructure(const StructureView& view, const StructureDifference& difference);
  void ListenFromNow();
  void ReadGenerationId(const nlmsghdr* header);
  bool GenerationHeard(std::uint32_t generation);
  void WatchGeneration();
  Result ReplaceSets();
  void RemoveForeign();
  template <std::size_t N>
  std::size_t RemoveForeign(std::size_t family, Family<N>& held);
  Result CompareSlice(std::size_t count, bool toEnd);
  template <std::size_t N>
  Result CompareSet(const char* set, Family<N>& family, std::size_t from, std::size_t to);
  template <typename Reply>
  Result Query(std::uint16_t type, std::uint16_t flags, const char* set, Reply&& reply);
  void TakeLost(std::vector<std::uint64_t>& lost);

  std::unique_ptr<mnl_socket, SocketCloser> socket;
  // Subscribed to the namespace's nftables notifications while the session
  // is open, but for the session's own element commits.
  std::unique_ptr<mnl_socket, SocketCloser> monitor;
  Result sessionLost = 0;                        // non-zero: a notification showed the session gone
  bool missedNotifications = false;              // some may have gone unheard: refill the sets
  std::optional<std::uint32_t> pausedAt;         // the generation when the monitor paused
  std::optional<std::uint32_t> heardGeneration;  // the ruleset generation the notifications reached
  bool structureChanged = false;                 // a notification touched the table's objects
  CheckRepairs repairs;                          // of the last CheckFilters
  std::size_t compareCursor = 0;                 // where the element comparison's round goes on
  bool roundBySlices = false;                    // slices finished a round since the last thorough check
  std::uint32_t appliedBatches = 0;              // batches of the session's the kernel applied
  std::uint32_t appliedAtPause = 0;
  std::uint32_t sequence = 0;
  bool providerAdded = false;
  Guid providerKey{};
  bool sublayerAdded = false;
  Guid sublayerKey{};
  bool inTransaction = false;
  std::vector<Change> changes;
  std::vector<char> sendBuffer;    // kept between commits
  std::size_t spoiledMessage = 0;  // see SpoilElementMessage
  std::function<std::optional<MemoryHeadroom>()> memoryRoom = MemoryRoom;
  // kSuccess when `added` more elements leave the reserve (see kElementCharge).
  Result RoomForElements(std::size_t added) const;
  std::array<SetState, 2> sets{};
  std::array<PendingElement, kPendingElements> pending{};
  std::size_t pendingFirst = 0;
  std::size_t pendingCount = 0;

  Family<4> family4{0};
  Family<16> family6{1ULL << 31};
};

}  // namespace tarnwall::platform
