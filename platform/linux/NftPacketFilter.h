// The packet filter on nftables: one netlink socket per session, owning one
// table; see filter/README.md for how sessions, layers, filters and
// transactions map onto tables, chains, sets and batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/PacketFilter.h"
#include "platform/linux/NftElements.h"

struct mnl_socket;

namespace tarnwall::platform {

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

  // Bytes held by the id and element bookkeeping (for the memory benchmark).
  std::size_t BookkeepingBytes() const;

 private:
  struct SocketCloser {
    void operator()(mnl_socket* socket) const noexcept;
  };
  // One filter change of the open transaction, in call order.
  struct Change {
    bool v6;
    bool added;  // false: deleted
    std::uint32_t index;
  };
  class Batch;

  Result Send(Batch& batch);
  Result CommitChanges();
  void UndoChanges();
  template <std::size_t N>
  void CollectElements(bool v6, Batch& batch);

  std::unique_ptr<mnl_socket, SocketCloser> socket;
  std::uint32_t sequence = 0;
  bool providerAdded = false;
  Guid providerKey{};
  bool sublayerAdded = false;
  Guid sublayerKey{};
  bool inTransaction = false;
  std::vector<Change> changes;

  nft::ElementCounts<4> counts4;
  nft::ElementCounts<16> counts6;
  nft::FilterSlots<4> filters4{0};
  nft::FilterSlots<16> filters6{1ULL << 31};
};

}  // namespace tarnwall::platform
