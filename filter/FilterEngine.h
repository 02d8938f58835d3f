// FilterEngine: the service's one contact with the packet filter. It keeps one
// dynamic session with the provider and sublayer of the product, and a pair of
// block filters (outbound connect, inbound accept) for every address text it
// is given, so that it can take them away again.
//
// Used by the synchronisation worker from one thread; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/PacketFilter.h"

namespace tarnwall {

class FilterEngine {
 public:
  // Addresses per transaction: at most this many addresses (twice as many
  // filters) are committed together.
  static constexpr std::size_t kBatchSize = 5000;

  explicit FilterEngine(std::unique_ptr<platform::PacketFilter> backend);
  // On the system's filter engine (platform::MakeSystemPacketFilter).
  FilterEngine();
  FilterEngine(const FilterEngine&) = delete;
  FilterEngine& operator=(const FilterEngine&) = delete;
  // Closes as Close does.
  ~FilterEngine();

  // Opens the dynamic session and adds the provider and sublayer (their
  // results are not checked). Does nothing when already open. Throws
  // std::runtime_error when the session cannot be opened; stays closed then.
  void Open();
  // Ends the session, which removes every filter of it, and empties the table.
  void Close();
  // Close, then Open (throws as Open does, and is then closed).
  void Reset();

  // Blocks every address of the list, in transactions of kBatchSize
  // addresses. Returns the texts that are no IP address, in input order (an
  // empty text is skipped quietly). Stops at a failed commit or begin; the
  // texts after it are neither added nor reported.
  std::vector<std::u16string> AddBlockFilters(const std::vector<std::u16string>& addresses);
  // Unblocks every address of the list, in transactions of kBatchSize
  // addresses; a failed batch is rolled back and the next one still runs.
  void RemoveBlockFilters(const std::vector<std::u16string>& addresses);
  // The text itself when it is no IP address, else an empty string. A text
  // already held calls nothing.
  std::u16string AddBlockFilter(const std::u16string& address);
  // Deletes both filters of the text; an absent text calls nothing.
  void RemoveBlockFilter(const std::u16string& address);
  // Address texts that hold at least one filter.
  std::int32_t ActiveFilterCount() const;

 private:
  // The ids of one address's filters on its family's two layers (outbound
  // connect, inbound accept); 0 where that add failed.
  struct FilterIds {
    std::uint64_t connect = 0;
    std::uint64_t accept = 0;
  };
  // A plain hasher (noexcept, not std::hash<u16string>) lets the table skip
  // caching each key's hash in its node: 16 bytes less per address, which
  // matters at a million addresses.
  struct AddressHash {
    std::size_t operator()(const std::u16string& text) const noexcept {
      return std::hash<std::u16string_view>{}(text);
    }
  };
  using AddressTable = std::unordered_map<std::u16string, FilterIds, AddressHash>;

  // What the open transaction changed in the table, so that an abort can put
  // the table back to what the engine holds.
  struct BatchChanges {
    std::vector<std::u16string> added;
    std::vector<AddressTable::node_type> erased;
  };
  enum class BatchOutcome { kNotBegun, kCommitted, kAborted };

  // Begins a transaction, runs `work` on it and commits; when the commit
  // fails (or `work` throws) the transaction is aborted and the table changes
  // made by `work` are undone.
  template <typename Work>
  BatchOutcome RunBatch(Work&& work);
  void Undo(BatchChanges& changes);

  std::unique_ptr<platform::PacketFilter> engine;
  bool engineOpen = false;
  AddressTable addressTable;
  BatchChanges* batch = nullptr;  // the open transaction's changes, if any
};

}  // namespace tarnwall
