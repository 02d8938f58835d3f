// FilterEngine: the service's one contact with the packet filter. It keeps one
// dynamic session with the provider and sublayer of the product, and a pair of
// block filters (outbound connect, inbound accept) for every address text it
// is given, so that it can take them away again.
//
// Address texts are UTF-16 strings compared unit by unit. The lists of the
// block-list document arrive as bytes, each byte one unit sign-extended
// (0xE9 -> 0xFFE9); the engine keeps texts in that one-byte form and takes
// lists in it too (common/ByteTexts.h), so a million addresses need no million
// separate strings. Both forms name the same texts.
//
// Used by the synchronisation worker from one thread; no locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ByteTexts.h"
#include "filter/AddressTable.h"
#include "platform/PacketFilter.h"

namespace tarnwall {

// An engine call that failed, with the code it returned. The engine goes on as
// its contract says; the caller decides where the fault is reported.
enum class FilterOperation { kAddProvider, kAddSublayer, kBegin, kCommit, kAddFilter, kDeleteFilter };
struct FilterFault {
  FilterOperation operation;
  platform::Result code;
  std::uint32_t times;  // equal faults since the last TakeFaults
};

// What one Heal found missing in the system and put back.
struct HealReport {
  // The session was gone (the system ended it, or it stopped answering): a
  // new one was opened and every held address added again.
  bool sessionLost = false;
  platform::Result checkCode = 0;   // what the system's check said of it
  std::size_t lostAddresses = 0;    // addresses that missed a filter
  std::size_t lostFilters = 0;      // filters the system no longer held
  std::size_t restoredFilters = 0;  // filters added back
  // Filters still missing afterwards (a failed add or transaction); the next
  // Heal tries them again. An address left with no filter at all is dropped
  // from the table, so the count check sees it.
  std::size_t missingFilters = 0;
  // Mended by the system's check in place, the session kept: objects of the
  // product's structure that were not as made, filters of others found on
  // its sublayer and removed, and every filter put back from the engine's
  // own record (the system's notifications may have been missed).
  std::size_t repairedObjects = 0;
  std::size_t foreignRemoved = 0;
  bool refilled = false;
  bool AnythingLost() const { return sessionLost || lostFilters > 0; }
  bool AnythingMended() const { return repairedObjects > 0 || foreignRemoved > 0 || refilled; }
};

class FilterEngine {
 public:
  // Addresses per transaction: at most this many addresses (twice as many
  // filters) are committed together.
  static constexpr std::size_t kBatchSize = 5000;
  // Rejected texts come from outside and may be megabytes long: the lists
  // report at most this many units of each, and the engine keeps a longer
  // one by its length, its start and a hash of the whole.
  static constexpr std::size_t kReportedTextUnits = 64;
  // Rejected texts kept, each once; beyond this many they are only counted
  // (a text arriving twice then counts twice, which a count check sees and
  // a whole list sets right), so junk from outside costs bounded memory.
  static constexpr std::size_t kKeptRejectedTexts = 10000;

  explicit FilterEngine(std::unique_ptr<platform::PacketFilter> backend);
  // On the system's filter engine (platform::MakeSystemPacketFilter).
  FilterEngine();
  FilterEngine(const FilterEngine&) = delete;
  FilterEngine& operator=(const FilterEngine&) = delete;
  // Closes as Close does.
  ~FilterEngine();

  // Opens the dynamic session and adds the provider and sublayer (a failure
  // of those two is recorded as a fault, and Open still succeeds). Does
  // nothing when already open. Throws platform::SystemError (a
  // std::runtime_error with a fixed message and the system's code) when the
  // session cannot be opened; stays closed then.
  void Open();
  bool IsOpen() const { return engineOpen; }
  // Ends the session, which removes every filter of it, and empties the table
  // and the rejected texts.
  void Close();
  // Close, then Open (throws as Open does, and is then closed).
  void Reset();

  // Blocks every address of the list, in transactions of kBatchSize
  // addresses. Returns the texts that are no IP address, in input order (an
  // empty text is skipped quietly; the first kKeptRejectedTexts of them),
  // and keeps them as rejected texts. Stops
  // at a failed commit or begin; the texts after it are neither added nor
  // reported.
  std::vector<std::u16string> AddBlockFilters(const std::vector<std::u16string>& addresses);
  std::vector<std::u16string> AddBlockFilters(const ByteTexts& addresses);
  // Unblocks every address of the list (and forgets listed rejected texts),
  // in transactions of kBatchSize addresses; a failed batch is rolled back
  // and the next one still runs.
  void RemoveBlockFilters(const std::vector<std::u16string>& addresses);
  void RemoveBlockFilters(const ByteTexts& addresses);
  // The text itself when it is no IP address (or one never blocked), else an
  // empty string. A text already held calls nothing. An IPv4-mapped IPv6
  // text (::ffff:a.b.c.d) is blocked as the IPv4 address it carries: two
  // filters, on the IPv4 layers.
  std::u16string AddBlockFilter(const std::u16string& address);
  // Deletes both filters of the text; an absent text calls nothing.
  void RemoveBlockFilter(const std::u16string& address);

  // Makes the held texts the texts of `addresses`, the whole block list, with
  // no moment in which a listed address is unblocked: first the listed texts
  // not held are added (transactions of kBatchSize added addresses; texts
  // already held call nothing), then the held texts no longer listed are
  // removed. The kernel work is the size of the difference. The rejected
  // texts become those of the list. A closed engine is opened first (Open's
  // exception). Returns the list's texts that are no IP address, in input
  // order (the first kKeptRejectedTexts). A failed add transaction stops the adds, as in AddBlockFilters;
  // the removals still run.
  std::vector<std::u16string> ReplaceBlockFilters(const ByteTexts& addresses);

  // Compares the engine's table with what the system still enforces, and
  // mends the difference: filters the system dropped, and addresses left
  // with one filter of their pair by a failed add, get the missing filter
  // again (transactions of kBatchSize addresses). A session the system
  // reports gone is Reset and every held address added again (a hole while
  // that runs is better than no protection at all); the rejected texts are
  // kept. `thorough` asks the backend for its whole-state comparison
  // (platform::PacketFilter::CheckFilters), which reads everything the
  // system holds; without it the check costs little. A closed engine does
  // nothing. Throws as Open does when the new session cannot be opened; the
  // engine is then closed and the table empty.
  HealReport Heal(bool thorough);
  // True when the system told the session of a change to what it enforces
  // since the last Heal (or may have failed to tell it): a Heal is due now,
  // not at the next cycle. Cheap enough to ask every second; false on a
  // closed engine and on a system that tells nothing.
  bool ChangesSeen();

  // Addresses the engine never filters, in addition to those it never
  // filters at all because the host itself needs them: loopback
  // (127.0.0.0/8, ::1), the unspecified addresses (0.0.0.0, ::), multicast
  // (224.0.0.0/4, ff00::/8), the limited broadcast 255.255.255.255 and
  // link-local (169.254.0.0/16, fe80::/10). Private, shared and
  // documentation ranges are blockable like any other address. Texts that are no address are ignored.
  // Such an address in a list is treated as a text that is no address
  // (rejected, counted as such); a held text that becomes one is removed and
  // counted as rejected from then on. An address that was exempt and no
  // longer is gets blocked again at once when it is listed (it is among the
  // rejected texts); returns false when that cannot be decided because
  // rejected texts beyond kKeptRejectedTexts were only counted (the caller
  // asks for the whole list), true otherwise. An IPv4 address and its
  // IPv4-mapped IPv6 form (::ffff:a.b.c.d) are the same address.
  bool SetNeverBlocked(const std::vector<std::string>& addresses);
  // True for a text the engine reads as an IPv4 or IPv6 address.
  static bool IsAddressText(std::string_view text);

  // The held texts, comma-separated, in no particular order.
  std::string HeldTexts() const;
  // The same appended to `out`, which grows once, to the exact size.
  void AppendHeldTexts(std::string& out) const;
  // A log of the held texts' changes from now on, for a copy of HeldTexts()
  // taken now (the stored list): each text added with '+' after it, each
  // removed with '-', in order, up to `maxBytes`; past that, or when the
  // engine is closed or reset, the log stops and the copy must be taken
  // whole again. TakeHeldChanges appends the log so far to `out` and goes
  // on; false when no log runs.
  void StartHeldChangeLog(std::size_t maxBytes) { addressTable.StartChangeLog(maxBytes); }
  bool TakeHeldChanges(std::string& out) { return addressTable.TakeChangeLog(out); }
  // Changes whenever the set of held texts changes.
  std::uint64_t Generation() const { return generation; }
  // Failed begins, commits and filter adds, and deletes of filters the system
  // still held, since the engine was made: a change asked for that the system
  // may not have taken. Never goes down.
  std::uint64_t FailedChanges() const { return failedChanges; }
  // Of those, the failed begins and commits.
  std::uint64_t FailedTransactions() const { return failedTransactions; }

  // Address texts that hold at least one filter. Constant time.
  std::int32_t ActiveFilterCount() const;
  // Texts the engine was asked to block that are no IP address: the distinct
  // texts (case matters) of every add since the last Close, Reset or full
  // list, less those given to a removal since (beyond kKeptRejectedTexts,
  // counted as they come).
  std::int32_t RejectedTextCount() const;
  // The faults since the last call, equal ones counted together, in the
  // order they first happened.
  std::vector<FilterFault> TakeFaults();

 private:
  enum class BatchOutcome { kNotBegun, kCommitted, kAborted };
  enum class AddOutcome { kHeld, kAdded, kRejected, kNotAdded };

  // What a run of batches does after a batch that did not commit: stop, go
  // on with the next batch, or stop only when it was the first. Chosen apart
  // for a batch whose transaction could not begin and one that was aborted.
  enum class Then { kStop, kGoOn, kStopIfFirst };
  struct FailedBatchRule {
    Then unbegun;
    Then aborted;
  };
  // Adds: the texts after a failed batch are neither added nor reported.
  static constexpr FailedBatchRule kStopAtFailure{Then::kStop, Then::kStop};
  // Removals: no transaction at the start changes nothing. A later batch
  // whose transaction cannot begin is skipped, so its deletions never run
  // outside a transaction; an aborted one is rolled back; the batches after
  // either still run.
  static constexpr FailedBatchRule kRemovalRule{Then::kStopIfFirst, Then::kGoOn};
  // Every batch is tried; a later call tries the failed ones again.
  static constexpr FailedBatchRule kTryEveryBatch{Then::kGoOn, Then::kGoOn};
  // Mending pairs stops when the system takes no transaction and goes on
  // past a refused commit; the next Heal tries again either way.
  static constexpr FailedBatchRule kMendRule{Then::kStop, Then::kGoOn};
  struct BatchRun {
    // Items before this one were taken: run, skipped with a batch that could
    // not begin, or taken between batches.
    std::size_t end = 0;
    bool allCommitted = true;  // no batch failed to begin or commit
  };

  // What the open transaction changed in the table, so that an abort can put
  // the table back to what the engine holds. Texts are copied into one block
  // per list, reused from batch to batch.
  struct BatchChanges {
    struct Span {
      std::uint32_t offset;
      std::uint8_t length;
    };
    struct Erased {
      Span text;
      filter_detail::AddressTable::Entry entry;
    };
    std::vector<char> addedTexts, erasedTexts;
    std::vector<Span> added;
    std::vector<Erased> erased;
    void Clear();
  };

  // Begins a transaction, runs `work` on it and commits; when the commit
  // fails (or `work` throws) the transaction is aborted and the table changes
  // made by `work` are undone.
  template <typename Work>
  BatchOutcome RunBatch(Work&& work);
  // Runs items 0 to count - 1 in order, in transactions of RunBatch holding
  // at most kBatchSize items of work each, and after a batch that did not
  // commit follows `rule`. Between batches `quiet(i)` may take item i without
  // a transaction (true: taken); inside one, `item(i)` runs it and says
  // whether it counts toward kBatchSize. `settled(outcome, first, end)`
  // follows each batch with the items it covered. A batch that cannot begin
  // runs nothing, and one the run goes on after covers kBatchSize items.
  template <typename Quiet, typename Item, typename Settled>
  BatchRun InBatches(std::size_t count, FailedBatchRule rule, Quiet&& quiet, Item&& item, Settled&& settled);
  // InBatches over a list's texts: `each(text, hash)` for a text with a byte
  // form, `noByteForm(text)` for a UTF-16 one without (never an address).
  template <typename Texts, typename Each, typename NoByteForm>
  void InBatchesOfTexts(const Texts& addresses, FailedBatchRule rule, Each&& each, NoByteForm&& noByteForm);
  // Removes the held texts of the table's handles `held` in batches.
  template <typename Settled>
  BatchRun RemoveHeld(const std::vector<std::uint32_t>& held, FailedBatchRule rule, Settled&& settled);
  void Undo();

  enum class AddressKind { kNone, kV4, kV6 };
  // Parses a one-byte text as the platform does. An IPv4-mapped IPv6 address
  // reads as the IPv4 address, in bytes[0..3].
  static AddressKind Parse(std::string_view text, std::array<std::uint8_t, 16>& bytes);
  // Parse, and kNone as well for an address that is never blocked.
  AddressKind Filterable(std::string_view text, std::array<std::uint8_t, 16>& bytes);
  bool NeverBlocked(AddressKind kind, const std::array<std::uint8_t, 16>& bytes) const;
  // Sets the conditions of the family's two records; returns the index of
  // the first.
  std::size_t SetConditions(AddressKind kind, const std::array<std::uint8_t, 16>& bytes);
  // The key of a rejected text in `rejected` (see kReportedTextUnits), and
  // its reported form.
  static std::u16string RejectedKey(std::string_view text);
  static std::u16string RejectedKey(const std::u16string& text);
  static std::u16string Reported(std::string_view text);
  void Reject(std::string_view text, std::vector<std::u16string>& rejectedOut);
  // Keeps a rejected key, or counts it beyond kKeptRejectedTexts.
  void KeepRejected(std::u16string key);
  // Forgets a rejected key; one not kept takes one from the count beyond,
  // when it is a text the engine would reject (`noAddress`).
  void ForgetRejected(const std::u16string& key, bool noAddress);
  // Blocks the rejected texts that are filterable now (an exemption ended).
  void BlockEnded();
  HealReport RebuildSession(platform::Result checkCode);
  // Adds the missing filter of every held address that lacks one.
  void CompletePairs(HealReport& report);
  // The entry of handle `held` with the filters it lacks added (ids of the
  // open transaction; the table is not changed).
  filter_detail::AddressTable::Entry WithMissingFilters(std::uint32_t held);
  // Counts the filters still missing and erases entries left with none.
  void DropEmptyEntries(HealReport& report);
  // The three steps of ReplaceBlockFilters: a new mark for the list; the
  // adds of the listed texts not held (marking those held); the removal of
  // the held texts left unmarked.
  void NewListedMark();
  void MakeListed(const ByteTexts& addresses, std::vector<std::u16string>& rejectedOut);
  void BreakUnlisted();
  // Removes held texts that are never blocked now; they become rejected.
  void DropNeverBlocked();
  // `hash` is AddressTable::Hash(text).
  AddOutcome AddOne(std::string_view text, std::uint32_t hash, std::vector<std::u16string>& rejectedOut);
  void RemoveOne(std::string_view text, std::uint32_t hash);
  // The unit-by-unit form of a one-byte text: byte b is unit (signed char)b.
  static std::u16string Widen(std::string_view text);
  void Fault(FilterOperation operation, platform::Result code);
  // A filter id as the table keeps it (its low 32 bits where the backend's
  // ShortIds allow), and the backend's id of a kept one.
  std::uint64_t Kept(std::uint64_t id) const { return addressTable.ShortIds() ? id & 0xFFFFFFFFu : id; }
  std::uint64_t Whole(std::uint64_t kept) const {
    return addressTable.ShortIds() ? engine->WholeId(static_cast<std::uint32_t>(kept)) : kept;
  }
  template <typename Texts>
  std::vector<std::u16string> AddList(const Texts& addresses);
  template <typename Texts>
  void RemoveList(const Texts& addresses);

  std::unique_ptr<platform::PacketFilter> engine;
  bool engineOpen = false;
  filter_detail::AddressTable addressTable;
  // Rejected texts in UTF-16 form; few in practice.
  std::unordered_set<std::u16string> rejected;
  // The mark of texts listed in the running ReplaceBlockFilters.
  std::uint8_t listedMark = 0;
  // The four filter records (two layers of each family), built once; an add
  // only sets the condition.
  std::array<platform::FilterRecord, 4> records;
  BatchChanges batch;
  bool inBatch = false;  // a transaction of RunBatch is open
  std::vector<FilterFault> faults;
  std::uint64_t failedChanges = 0;
  std::uint64_t failedTransactions = 0;
  std::uint64_t generation = 0;
  // Some entry may lack one filter of its pair (a failed add or a lost one).
  bool unpaired = false;
  // Never-blocked addresses as 16 bytes (IPv4 in its mapped form), sorted.
  std::vector<std::array<std::uint8_t, 16>> neverBlocked;
  bool neverBlockedSweep = false;  // held texts still to be checked against it
  bool endedSweep = false;         // rejected texts still to be checked for an ended exemption
  std::size_t rejectedBeyond = 0;  // rejected texts counted, not kept
};

}  // namespace tarnwall
