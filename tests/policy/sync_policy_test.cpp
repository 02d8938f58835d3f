// The cycle's decisions over plain data: what each step does with the state
// and what it logs, one table per step, rows named for the case.
#include "policy/SyncPolicy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarnwall::policy {
namespace {

constexpr std::int64_t kRelease = 1796083200;
constexpr std::int64_t kSynced = kRelease + 1000;  // a cursor of an earlier match
constexpr std::int64_t kCursor = kRelease + 2000;  // what this apply's match earns

SyncState Synced() {
  SyncState state(kRelease);
  state.lastSyncTime = kSynced;
  return state;
}

AppliedSeen Held(std::int32_t held, std::int32_t expected) {
  AppliedSeen seen;
  seen.held = held;
  seen.total = expected;
  seen.expected = expected;
  seen.cursor = kCursor;
  return seen;
}

// ---- Applying a list ------------------------------------------------------------

struct AppliedCase {
  const char* name;
  std::function<void(SyncState&)> before;
  AppliedSeen seen;
  std::int64_t cursor;  // lastSyncTime afterwards
  bool transactionsFailed;
  bool storePending;
  Lines lines;
};

class AppliedTest : public ::testing::TestWithParam<AppliedCase> {};

TEST_P(AppliedTest, DecidesTheCursorTheSessionAndTheLines) {
  SyncState state = Synced();
  if (GetParam().before) GetParam().before(state);
  EXPECT_EQ(OnApplied(state, GetParam().seen, false), GetParam().lines);
  EXPECT_EQ(state.lastSyncTime, GetParam().cursor);
  EXPECT_EQ(state.transactionsFailed, GetParam().transactionsFailed);
  EXPECT_EQ(state.storePending, GetParam().storePending);
}

AppliedSeen Failed(AppliedSeen seen, bool transaction, bool memory = false) {
  seen.changesFailed = true;
  seen.transactionsFailed = transaction;
  seen.memoryRefused = memory;
  return seen;
}

AppliedSeen Rejected(AppliedSeen seen, std::uint32_t rejected) {
  seen.rejected = rejected;
  return seen;
}

const auto kMismatchedTwice = [](SyncState& s) { s.mismatchedCycles = 2; };
const auto kAlarmed = [](SyncState& s) { s.mismatchedCycles = 3; };
const auto kTransactionsFailed = [](SyncState& s) { s.transactionsFailed = true; };
const auto kDoesNotFit = [](SyncState& s) { s.listDoesNotFit = true; };

INSTANTIATE_TEST_SUITE_P(
    Policy, AppliedTest,
    ::testing::Values(
        AppliedCase{"match_moves_the_cursor_and_stores", {}, Held(5, 5), kCursor, false, true, {}},
        AppliedCase{"rejected_texts_count_in_the_check", {}, Rejected(Held(4, 5), 1), kCursor, false, true, {}},
        AppliedCase{"mismatch_asks_for_the_whole_list", {}, Held(4, 5), 0, false, false, {}},
        AppliedCase{"third_mismatch_says_so_once",
                    kMismatchedTwice,
                    Held(4, 5),
                    0,
                    false,
                    false,
                    {"Count check failed 3 cycles running: 4 held, 5 expected"}},
        AppliedCase{"fourth_mismatch_is_quiet", kAlarmed, Held(4, 5), 0, false, false, {}},
        AppliedCase{
            "match_after_the_alarm_says_so", kAlarmed, Held(5, 5), kCursor, false, true, {"Count check matches again"}},
        // A swap that did not happen still matches: the count proves nothing.
        AppliedCase{"failed_commit_keeps_the_cursor", {}, Failed(Held(5, 5), true), kSynced, true, false, {}},
        AppliedCase{"failed_add_keeps_the_cursor", {}, Failed(Held(5, 5), false), kSynced, false, false, {}},
        AppliedCase{"failed_commit_and_mismatch", {}, Failed(Held(4, 5), true), 0, true, false, {}},
        AppliedCase{
            "clean_match_clears_failed_transactions", kTransactionsFailed, Held(5, 5), kCursor, false, true, {}},
        AppliedCase{"memory_refusal_said_once_and_no_new_session",
                    {},
                    Failed(Held(3000, 3000000), true, true),
                    0,
                    false,
                    false,
                    {"the list does not fit: 3000 of 3000000 held"}},
        AppliedCase{"memory_refusal_again_is_quiet",
                    kDoesNotFit,
                    Failed(Held(3000, 3000000), true, true),
                    0,
                    false,
                    false,
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Policy, ASummaryLinePrintsTheUsableCountAsUnsigned32Bits) {
  SyncState state = Synced();
  AppliedSeen seen = Rejected(Held(1, 1), 3);
  seen.total = 2;
  EXPECT_EQ(OnApplied(state, seen, true), (Lines{"Filters: 1 - Total: 2 - Usable: 4294967295"}));
}

TEST(Policy, AListThatFitsAgainIsSaidOnceMoreWhenItNoLongerDoes) {
  SyncState state(kRelease);
  const AppliedSeen refused = Failed(Held(10, 20), true, true);
  EXPECT_EQ(OnApplied(state, refused, false).size(), 1u);
  EXPECT_TRUE(OnApplied(state, Held(20, 20), false).empty());
  EXPECT_EQ(OnApplied(state, refused, false).size(), 1u);
}

// ---- How a list is applied ---------------------------------------------------------

struct PlanCase {
  const char* name;
  std::int64_t lastSyncTime;
  bool transactionsFailed;
  bool engineOpen;
  std::int32_t held;
  ListApply plan;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, ChoosesHowTheListIsApplied) {
  SyncState state(kRelease);
  state.lastSyncTime = GetParam().lastSyncTime;
  state.transactionsFailed = GetParam().transactionsFailed;
  EXPECT_EQ(PlanApply(state, GetParam().engineOpen, GetParam().held), GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, PlanTest,
    ::testing::Values(
        PlanCase{"delta_after_a_match", kSynced, false, true, 5, ListApply::kDelta},
        PlanCase{"full_list_on_held_filters_is_a_difference", 0, false, true, 5, ListApply::kWholeAsDifference},
        PlanCase{"full_list_after_failures_on_a_new_session", 0, true, true, 5, ListApply::kWholeFromNewSession},
        PlanCase{"full_list_on_an_empty_engine", 0, false, true, 0, ListApply::kWholeFromNewSession},
        PlanCase{"full_list_on_a_closed_engine", 0, false, false, 5, ListApply::kWholeFromNewSession}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The server's state lines -------------------------------------------------------

ServerSeen See(Contact contact, int status = 0, std::string detail = {}) { return {contact, status, detail}; }

struct ServerCase {
  const char* name;
  std::vector<ServerSeen> cycles;
  Lines lines;  // over all cycles
};

class ServerTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerTest, OneLinePerChangeOfState) {
  SyncState state(kRelease);
  Lines lines;
  for (const ServerSeen& seen : GetParam().cycles) {
    for (std::string& line : OnServer(state, seen)) lines.push_back(std::move(line));
  }
  EXPECT_EQ(lines, GetParam().lines);
}

std::vector<ServerSeen> Times(int n, const ServerSeen& seen) { return std::vector<ServerSeen>(n, seen); }
std::vector<ServerSeen> Then(std::vector<ServerSeen> a, const std::vector<ServerSeen>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Policy, ServerTest,
    ::testing::Values(
        ServerCase{"reachable_all_along_is_quiet", Times(10, See(Contact::kReply)), {}},
        ServerCase{"server_away_ten_cycles",
                   Then(Times(10, See(Contact::kConnect)), Times(10, See(Contact::kReply))),
                   {"Server unreachable: connect", "Server reachable again"}},
        ServerCase{"status_changes_are_new_states",
                   {See(Contact::kStatus, 503), See(Contact::kStatus, 503), See(Contact::kStatus, 404)},
                   {"Server unreachable: status 503", "Server unreachable: status 404"}},
        ServerCase{"junk_reply_every_cycle",
                   Then(Times(10, See(Contact::kUnusable, 0, "Block list without members")), {See(Contact::kReply)}),
                   {"Server reply unusable: Block list without members", "Server reachable again"}},
        ServerCase{
            "junk_detail_made_printable", {See(Contact::kUnusable, 0, "bad\n\x01")}, {"Server reply unusable: bad??"}},
        ServerCase{"descriptors_named_as_the_cause",
                   Times(3, See(Contact::kDescriptors)),
                   {"Server unreachable: out of file descriptors"}},
        ServerCase{"tls_deadline_reply",
                   {See(Contact::kTls), See(Contact::kDeadline), See(Contact::kBroken)},
                   {"Server unreachable: TLS", "Server unreachable: deadline", "Server unreachable: reply"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Heal ------------------------------------------------------------------------------

TEST(Policy, ASessionLostEveryCycleIsOneLineAndAsksForTheWholeList) {
  SyncState state = Synced();
  HealSeen lost;
  lost.sessionLost = true;
  lost.checkCode = 0x48F;
  lost.lostAddresses = 2;
  lost.lostFilters = 4;
  lost.restoredFilters = 4;
  Lines lines;
  for (int i = 0; i < 10; ++i) {
    state.lastSyncTime = kSynced;
    state.transactionsFailed = true;
    for (std::string& line : OnHeal(state, lost)) lines.push_back(std::move(line));
    EXPECT_EQ(state.lastSyncTime, 0);
    EXPECT_FALSE(state.transactionsFailed) << "the new session holds what the table names";
  }
  EXPECT_EQ(lines, (Lines{"Filter session lost (0x0000048F) with 2 addresses; new session, filters restored: 4 of 4"}));
  EXPECT_TRUE(OnHeal(state, HealSeen{}).empty());
  EXPECT_EQ(OnHeal(state, lost).size(), 1u) << "lost again after a good cycle";
}

TEST(Policy, ATableMendedInPlaceIsOneLineAndKeepsTheCursor) {
  SyncState state = Synced();
  HealSeen seen;
  seen.mended = true;
  seen.repairedObjects = 2;
  seen.foreignRemoved = 5;
  EXPECT_EQ(OnHeal(state, seen), (Lines{"Filter table mended: 2 objects set right, foreign filters removed: 5"}));
  seen.refilledFrom = 3000;
  EXPECT_EQ(OnHeal(state, seen), (Lines{"Filter table mended: 2 objects set right, foreign filters removed: 5; every "
                                        "filter put back from the 3000 held addresses"}));
  EXPECT_EQ(state.lastSyncTime, kSynced) << "what is held is what the system holds again";
  seen.sessionLost = true;
  const Lines lost = OnHeal(state, seen);
  ASSERT_EQ(lost.size(), 1u) << "a lost session says so, not that it mended";
  EXPECT_EQ(lost[0].rfind("Filter session lost", 0), 0u);
}

TEST(Policy, LostFiltersAreOneLineEachTimeAndKeepTheCursor) {
  SyncState state = Synced();
  HealSeen seen;
  seen.lostFilters = 3;
  seen.lostAddresses = 2;
  seen.restoredFilters = 2;
  seen.missingFilters = 1;
  EXPECT_EQ(OnHeal(state, seen), (Lines{"Filters lost: 3, addresses: 2; restored: 2, still missing: 1"}));
  EXPECT_EQ(state.lastSyncTime, kSynced);
}

TEST(Policy, TheThoroughCheckComesEveryTwelfthCycle) {
  SyncState state(kRelease);
  std::vector<std::uint64_t> thorough;
  for (std::uint64_t cycle = 1; cycle <= 25; ++cycle) {
    if (BeginCycle(state)) thorough.push_back(cycle);
  }
  EXPECT_EQ(thorough, (std::vector<std::uint64_t>{12, 24}));
}

// ---- Settings and exemptions -------------------------------------------------------------

TEST(Policy, SkippedEntriesAreOneLinePerChange) {
  SyncState state(kRelease);
  Settings settings;
  settings.skippedEntries = {"192.0.2.0/24", "7"};
  EXPECT_EQ(OnSettings(state, settings), (Lines{"neverBlock entries skipped (no IP address): 192.0.2.0/24, 7"}));
  EXPECT_TRUE(OnSettings(state, settings).empty()) << "the same file again";
  settings.skippedEntries = {"7"};
  EXPECT_EQ(OnSettings(state, settings).size(), 1u);
  EXPECT_TRUE(OnSettings(state, Settings{}).empty()) << "mended: nothing to say";
  settings.skippedEntries = {"7"};
  EXPECT_EQ(OnSettings(state, settings).size(), 1u) << "broken again";
}

TEST(Policy, AnExemptionEndedThatCannotBeDecidedAsksForTheWholeList) {
  SyncState state = Synced();
  OnExemptions(state, false);
  EXPECT_EQ(state.lastSyncTime, kSynced) << "ended and blocked again from what is held";
  OnExemptions(state, true);
  EXPECT_EQ(state.lastSyncTime, 0);
}

// ---- Update and the stored list -------------------------------------------------------------

TEST(Policy, ARefusedSettingsFileIsOneLineUntilItIsReadAgain) {
  SyncState state(kRelease);
  Lines lines;
  const std::pair<std::uint32_t, const char*> reads[] = {{0, ""},
                                                         {222, "a link or a special file"},
                                                         {222, "a link or a special file"},
                                                         {223, "larger than 1 MiB"},
                                                         {0, ""},
                                                         {0, ""},
                                                         {222, "a link or a special file"}};
  for (const auto& [refusal, what] : reads) {
    for (std::string& line : OnSettingsFile(state, refusal, what)) lines.push_back(std::move(line));
  }
  EXPECT_EQ(lines,
            (Lines{"Settings file not read: a link or a special file", "Settings file not read: larger than 1 MiB",
                   "Settings file not read: a link or a special file"}));
}

TEST(Policy, AStartedInstallerIsOneLineAndItsNextRefusalIsNewsAgain) {
  SyncState state(kRelease);
  EXPECT_EQ(OnUpdate(state, "2.1.15", "signature check"), (Lines{"Installer 2.1.15 refused: signature check"}));
  EXPECT_TRUE(OnInstallerStarted(state, "").empty());
  EXPECT_EQ(OnInstallerStarted(state, "2.1.15"), (Lines{"Installer 2.1.15 started"}));
  EXPECT_EQ(OnUpdate(state, "2.1.15", "this installer ran before"),
            (Lines{"Installer 2.1.15 refused: this installer ran before"}));
}

TEST(Policy, ARefusedInstallerIsOneLinePerVersion) {
  SyncState state(kRelease);
  Lines lines;
  for (const char* version : {"9.9.9", "9.9.9", "9.9.10\n", "9.9.10\n"}) {
    for (std::string& line : OnUpdate(state, version, "signature check")) lines.push_back(std::move(line));
  }
  for (std::string& line : OnUpdate(state, "", "")) lines.push_back(std::move(line));
  for (std::string& line : OnUpdate(state, "9.9.11", "file not held")) lines.push_back(std::move(line));
  EXPECT_EQ(lines, (Lines{"Installer 9.9.9 refused: signature check", "Installer 9.9.10? refused: signature check",
                          "Installer 9.9.11 refused: file not held"}));
}

TEST(Policy, TheListIsStoredOncePerGenerationAndAFailedWriteLoggedOnce) {
  SyncState state(kRelease);
  EXPECT_FALSE(TakeStoreDue(state, 1)) << "no matched cycle yet";
  state.storePending = true;
  ASSERT_TRUE(TakeStoreDue(state, 1));
  EXPECT_EQ(OnStored(state, 1, 5), (Lines{"Sync error: stored list not written: 0x00000005"}));
  state.storePending = true;
  ASSERT_TRUE(TakeStoreDue(state, 1)) << "a failed write is tried again";
  EXPECT_TRUE(OnStored(state, 1, 5).empty());
  state.storePending = true;
  ASSERT_TRUE(TakeStoreDue(state, 1));
  EXPECT_TRUE(OnStored(state, 1, 0).empty());
  state.storePending = true;
  EXPECT_FALSE(TakeStoreDue(state, 1)) << "the same list is stored";
  EXPECT_FALSE(state.storePending);
  state.storePending = true;
  EXPECT_TRUE(TakeStoreDue(state, 2));
}

// ---- An apply that never ended -------------------------------------------------------

TEST(Policy, AWholeListWhoseApplyNeverEndedWaitsLongerWithEachEndInARow) {
  const std::uint32_t ends[] = {0, 1, 2, 3, 4, 100};
  const std::uint32_t cycles[] = {0, 2, 4, 8, 12, 12};
  for (std::size_t i = 0; i < std::size(ends); ++i) EXPECT_EQ(DeferredCycles(ends[i]), cycles[i]) << ends[i];

  SyncState state(kRelease);
  EXPECT_EQ(OnStart(state, 1), (Lines{"Whole list deferred 2 cycles: its apply ended unexpectedly (1 in a row)"}));
  EXPECT_FALSE(ListRequestDue(state));
  EXPECT_FALSE(ListRequestDue(state));
  EXPECT_TRUE(ListRequestDue(state));
  EXPECT_TRUE(MarksApply(PlanApply(state, true, 5)));
  EXPECT_EQ(state.unexpectedEnds, 1u) << "the mark the next whole apply leaves carries the run";
  OnApplyEnded(state);
  EXPECT_EQ(state.unexpectedEnds, 0u);
  EXPECT_TRUE(OnStart(state, 0).empty());
  state.lastSyncTime = kSynced;
  EXPECT_FALSE(MarksApply(PlanApply(state, true, 5))) << "a delta leaves no mark";
}

}  // namespace
}  // namespace tarnwall::policy
