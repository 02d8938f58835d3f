// A recording packet filter for tests of FilterEngine and its users.
//
// It behaves as a dynamic WFP session: filters added inside a transaction
// become held only when the commit succeeds; an aborted (or failed) batch
// leaves nothing; closing the session drops everything. Outside a
// transaction an add or delete takes effect at once.
//
// The fake keeps its observations and fault switches in a FakePacketFilterState
// shared with the test, so they stay readable after the engine that owned the
// fake has been destroyed:
//
//   auto state = std::make_shared<tarnwall::test::FakePacketFilterState>();
//   tarnwall::FilterEngine engine(std::make_unique<tarnwall::test::FakePacketFilter>(state));
//   state->failCommitAt = 2;
//   engine.Open(); engine.AddBlockFilters(list);
//   EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 2);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/PacketFilter.h"

namespace tarnwall::test {

enum class FakeCall {
  kOpenSession,
  kCloseSession,
  kAddProvider,
  kAddSublayer,
  kBegin,
  kCommit,
  kAbort,
  kAddFilter,
  kDeleteFilter,
};

struct FakeCallRecord {
  FakeCall call;
  platform::Result result;
  std::uint64_t filterId = 0;  // add (the id given out) and delete
};

// One transaction as the fake saw it.
struct FakeBatch {
  std::size_t adds = 0;     // successful adds
  std::size_t deletes = 0;  // deletes of held or pending filters
  bool committed = false;
};

struct FakePacketFilterState {
  // --- fault switches (0 / empty: no fault) ---
  platform::Result failOpen = 0;                 // OpenSession returns this code
  platform::Result failProvider = 0;             // AddProvider returns this code
  platform::Result failSublayer = 0;             // AddSublayer returns this code
  int failBeginAt = 0;                           // the Nth BeginTransaction (1-based) fails
  bool failEveryBegin = false;                   // every BeginTransaction fails
  int failCommitAt = 0;                          // the Nth CommitTransaction (1-based) fails
  bool failEveryCommit = false;                  // every CommitTransaction fails
  std::optional<platform::Guid> failAddOnLayer;  // every add on this layer fails
  platform::Result failureCode = 0x80320010;     // code of injected failures
  // TransactionFull once the open transaction holds this many adds and
  // deletes (0: never full), as a backend whose batches are sized by bytes.
  std::size_t fullAfterChanges = 0;

  // --- the system's side: what another process or the system does ---
  // Ends the session as a restart of the filtering engine does: every filter,
  // the provider and the sublayer go, and every call but CloseSession fails
  // with kFwpSessionAborted until the session is closed.
  void KillSession();
  // Deletes held filters from outside. `notified`: the system reports them
  // to the next check (a change notification); otherwise only a thorough
  // check finds them.
  void LoseFilters(const std::vector<std::uint64_t>& ids, bool notified);
  // Ids of the held filters matching `address` on its family's layers.
  std::vector<std::uint64_t> HeldIdsFor(const std::u16string& address) const;

  // --- observations ---
  std::vector<FakeCallRecord> calls;
  int begins = 0;   // BeginTransaction calls, failed ones included
  int commits = 0;  // CommitTransaction calls, failed ones included
  int aborts = 0;
  std::vector<FakeBatch> batches;  // every begun transaction, in order
  bool sessionOpen = false;
  std::optional<platform::ProviderRecord> provider;  // of the open session
  std::optional<platform::SublayerRecord> sublayer;
  std::vector<platform::SessionRecord> sessions;  // every OpenSession record
  // Filters that exist in the engine (committed or added outside a
  // transaction), by id.
  std::map<std::uint64_t, platform::FilterRecord> held;
  int checks = 0;          // CheckFilters calls
  int thoroughChecks = 0;  // of them, thorough ones
  // What ChangesPending answers, and what the next successful CheckFilters
  // reports as mended in place (LastRepairs until the check after it).
  bool changesPending = false;
  platform::CheckRepairs nextRepairs;

  // Calls of one kind.
  std::size_t CountCalls(FakeCall call) const;
  // Held filters on one layer.
  std::vector<platform::FilterRecord> HeldOnLayer(const platform::Guid& layer) const;
  // How many held filters match `address` (an address text, parsed as the
  // engine does) on its family's two layers: 2 = blocked both ways.
  int BlockedLayers(const std::u16string& address) const;
  // Held filters matching `address` on `layer`.
  int HeldFor(const platform::Guid& layer, const std::u16string& address) const;

  // Internal to the fake: the open transaction.
  bool inTransaction = false;
  bool transactionFailed = false;  // commit failed, waiting for the abort
  std::map<std::uint64_t, platform::FilterRecord> pendingAdds;
  std::set<std::uint64_t> pendingDeletes;
  std::uint64_t nextId = 0x10000;
  // The backend tells callers its ids' low 32 bits suffice (ShortIds); its
  // ids then carry high bits too, which WholeId gives back.
  bool shortIds = false;
  bool sessionGone = false;
  std::vector<std::uint64_t> notifiedLost, silentLost;
};

class FakePacketFilter final : public platform::PacketFilter {
 public:
  explicit FakePacketFilter(std::shared_ptr<FakePacketFilterState> state);
  ~FakePacketFilter() override;

  platform::Result OpenSession(const platform::SessionRecord& session) override;
  platform::Result CloseSession() override;
  platform::Result AddProvider(const platform::ProviderRecord& provider) override;
  platform::Result AddSublayer(const platform::SublayerRecord& sublayer) override;
  platform::Result BeginTransaction() override;
  platform::Result CommitTransaction() override;
  platform::Result AbortTransaction() override;
  platform::Result AddFilter(const platform::FilterRecord& filter, std::uint64_t& id) override;
  platform::Result DeleteFilterById(std::uint64_t id) override;
  bool ShortIds() const override { return state->shortIds; }
  std::uint64_t WholeId(std::uint32_t low) const override;
  // Not recorded in `calls` (the worker checks every cycle); counted.
  platform::Result CheckFilters(bool thorough, std::vector<std::uint64_t>& lost) override;
  platform::CheckRepairs LastRepairs() const override { return repairs; }
  bool ChangesPending() override { return state->changesPending; }
  bool TransactionFull() const override;

 private:
  platform::Result Log(FakeCall call, platform::Result result, std::uint64_t id = 0);
  void DropTransaction();

  std::shared_ptr<FakePacketFilterState> state;
  platform::CheckRepairs repairs;
};

}  // namespace tarnwall::test

namespace tarnwall::test {

// Calls of each kind passed on to a real packet filter, counted: what a
// piece of work cost the backend (and the kernel behind it).
struct PacketFilterCallCounts {
  int begins = 0, commits = 0, adds = 0, deletes = 0;
};

class CountingPacketFilter final : public platform::PacketFilter {
 public:
  CountingPacketFilter(std::unique_ptr<platform::PacketFilter> inner, std::shared_ptr<PacketFilterCallCounts> counts)
      : inner(std::move(inner)), counts(std::move(counts)) {}

  platform::Result OpenSession(const platform::SessionRecord& s) override { return inner->OpenSession(s); }
  platform::Result CloseSession() override { return inner->CloseSession(); }
  platform::Result AddProvider(const platform::ProviderRecord& p) override { return inner->AddProvider(p); }
  platform::Result AddSublayer(const platform::SublayerRecord& s) override { return inner->AddSublayer(s); }
  platform::Result BeginTransaction() override {
    ++counts->begins;
    return inner->BeginTransaction();
  }
  platform::Result CommitTransaction() override {
    ++counts->commits;
    return inner->CommitTransaction();
  }
  platform::Result AbortTransaction() override { return inner->AbortTransaction(); }
  platform::Result AddFilter(const platform::FilterRecord& f, std::uint64_t& id) override {
    ++counts->adds;
    return inner->AddFilter(f, id);
  }
  platform::Result DeleteFilterById(std::uint64_t id) override {
    ++counts->deletes;
    return inner->DeleteFilterById(id);
  }
  void ExpectAddresses(std::size_t v4, std::size_t v6) override { inner->ExpectAddresses(v4, v6); }
  bool ShortIds() const override { return inner->ShortIds(); }
  std::uint64_t WholeId(std::uint32_t low) const override { return inner->WholeId(low); }
  platform::Result CheckFilters(bool thorough, std::vector<std::uint64_t>& lost) override {
    return inner->CheckFilters(thorough, lost);
  }
  platform::CheckRepairs LastRepairs() const override { return inner->LastRepairs(); }
  bool ChangesPending() override { return inner->ChangesPending(); }

 private:
  std::unique_ptr<platform::PacketFilter> inner;
  std::shared_ptr<PacketFilterCallCounts> counts;
};

}  // namespace tarnwall::test
