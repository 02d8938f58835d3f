// The packet filter on nftables: one netlink socket per session, owning one
// table; see filter/README.md for how sessions, layers, filters and
// transactions map onto tables, chains, sets and batches. Each address
// family has one set, looked up by both of its layers' rules (destination on
// output, source on input); a filter of either layer holds the address's
// element, which stays in the set while any filter holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PacketFilter.h"
#include "platform/linux/NftElements.h"

struct mnl_socket;

namespace tarnwall::platform {

class NftPacketFilter final : public PacketFilter {
 public:
  // Name of the session's table (family inet) and of its sets, by family.
  static constexpr const char* kTableName = "tarnwall";
  static constexpr const char* kSetName4 = "blocked4";
  static constexpr const char* kSetName6 = "blocked6";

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
  // See PacketFilter::CheckFilters. Each call reads the nftables
  // notifications of the network namespace (elements, sets, chains, rules or
  // the table deleted by anyone but this session's own commits) and asks the
  // kernel for both sets and the four rules; `thorough`, or notifications
  // that may have been missed, also asks for every held element of both sets.
  // A lost element loses every filter that held it: their ids are reported
  // once and freed, so adding the address again puts the element back.
  Result CheckFilters(bool thorough, std::vector<std::uint64_t>& lost) override;

  // Bytes held by the id and element bookkeeping (for the memory benchmark).
  std::size_t BookkeepingBytes() const;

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
  class Batch;

  template <std::size_t N>
  static void Record(ElementMessages& messages, bool add, const char* set, const nft::Address<N>& address);
  Result Send(Batch& batch);
  Result CommitChanges();
  void UndoChanges();
  void ClearChanges();

  // The loss checks (NftCheck.cpp).
  Result OpenMonitor(bool fresh = true);
  Result ReadGeneration(std::uint32_t& generation);
  void PauseMonitor();
  void ResumeMonitor(bool committed);
  void ReadNotifications();
  Result CheckStructure();
  Result CompareElements();
  template <std::size_t N>
  Result CompareSet(const char* set, const nft::ElementCounts<N>& counts, std::vector<nft::Address<N>>& gone);
  template <typename Reply>
  Result Query(std::uint16_t type, std::uint16_t flags, const char* set, Reply&& reply);
  void TakeLost(std::vector<std::uint64_t>& lost);

  std::unique_ptr<mnl_socket, SocketCloser> socket;
  // Subscribed to the namespace's nftables notifications while the session
  // is open, but for the session's own element commits.
  std::unique_ptr<mnl_socket, SocketCloser> monitor;
  Result sessionLost = 0;      // non-zero: a notification showed the session gone
  bool missedNotifications = false;  // the monitor overflowed or paused: compare in full
  std::optional<std::uint32_t> pausedAt;  // the generation when the monitor paused
  std::vector<nft::Address<4>> gone4;  // elements deleted from outside, not yet reported
  std::vector<nft::Address<16>> gone6;
  std::uint32_t sequence = 0;
  bool providerAdded = false;
  Guid providerKey{};
  bool sublayerAdded = false;
  Guid sublayerKey{};
  bool inTransaction = false;
  std::vector<Change> changes;
  ElementMessages elements4;
  ElementMessages elements6;
  std::vector<char> sendBuffer;  // kept between commits

  nft::ElementCounts<4> counts4;
  nft::ElementCounts<16> counts6;
  nft::FilterSlots<4> filters4{0};
  nft::FilterSlots<16> filters6{1ULL << 31};
};

}  // namespace tarnwall::platform
