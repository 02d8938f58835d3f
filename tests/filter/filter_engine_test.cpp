#include "filter/FilterEngine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tests/support/FakePacketFilter.h"

namespace tarnwall {
namespace {

using platform::Guid;
using test::FakeCall;
using test::FakePacketFilter;
using test::FakePacketFilterState;

// Both keys are spelled out here rather than read from the engine, so a changed provider or
// sublayer key makes the Open test fail.
constexpr Guid kProviderKey{0xC31F41CA, 0x1FEE, 0x487F, {0x9F, 0x4A, 0x64, 0xE6, 0x6D, 0x73, 0x54, 0xE8}};
constexpr Guid kSublayerKey{0x7D03AB64, 0x15D8, 0x40E9, {0xB1, 0xB7, 0x69, 0xF0, 0x33, 0x97, 0x0F, 0x98}};

// Distinct IPv4 texts 10.x.y.z, n of them from `first` on.
std::vector<std::u16string> V4Addresses(std::size_t n, std::size_t first = 0) {
  std::vector<std::u16string> out;
  out.reserve(n);
  for (std::size_t i = first; i < first + n; ++i) {
    const std::string text = "10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
                             std::to_string(i & 0xFF);
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

// Every address of the engine's table must be blocked both ways in the fake,
// and nothing else: the table never claims what the engine does not hold.
void ExpectTableMatchesEngine(const FilterEngine& engine, const FakePacketFilterState& state) {
  // Compares totals, with two filters to an address: 4999 addresses need 9998 held filters. An
  // entry holding just half of its pair breaks the equation, so this check fits only states where
  // the pairs are whole. Which addresses are held is asked separately with BlockedLayers.
  EXPECT_EQ(static_cast<std::size_t>(engine.ActiveFilterCount()) * 2, state.held.size());
}
// The engine holds `addresses` addresses (and `rejected` rejected texts,
// when given), and its table matches the fake.
void ExpectHolds(const FilterEngine& engine, const FakePacketFilterState& state, int addresses,
                 std::optional<int> rejected = std::nullopt) {
  EXPECT_EQ(engine.ActiveFilterCount(), addresses);
  if (rejected) {
    EXPECT_EQ(engine.RejectedTextCount(), *rejected);
  }
  ExpectTableMatchesEngine(engine, state);
}

class FilterEngineTest : public ::testing::Test {
 protected:
  // Must be declared before the engine, whose initializer reads it: members are built in
  // declaration order. Shared ownership lets the test plant failures and read records while the
  // engine owns the fake itself.
  std::shared_ptr<FakePacketFilterState> state = std::make_shared<FakePacketFilterState>();
  FilterEngine engine{std::make_unique<FakePacketFilter>(state)};
};

TEST_F(FilterEngineTest, OpenStartsADynamicSessionWithProviderAndSublayer) {
  engine.Open();
  ASSERT_EQ(state->sessions.size(), 1u);
  EXPECT_EQ(state->sessions[0].sessionKey, platform::kNullGuid);
  EXPECT_EQ(state->sessions[0].flags, 0x1u);
  EXPECT_EQ(state->sessions[0].txnWaitTimeoutInMSec, 0xFFFFFFFFu);
  // The fatal check comes first because the lines after it read through the provider; the sublayer
  // is guarded the same way below.
  ASSERT_TRUE(state->provider);
  EXPECT_EQ(state->provider->providerKey, kProviderKey);
  EXPECT_EQ(state->provider->displayName, u"Tarnwall Provider");
  EXPECT_EQ(state->provider->flags, 0u);
  ASSERT_TRUE(state->sublayer);
  EXPECT_EQ(state->sublayer->subLayerKey, kSublayerKey);
  EXPECT_EQ(state->sublayer->displayName, u"Tarnwall Sublayer");
  EXPECT_EQ(state->sublayer->providerKey, kProviderKey);
  EXPECT_EQ(state->sublayer->flags, 0u);
  EXPECT_EQ(state->sublayer->weight, 0u);
  // Provider and sublayer are added outside any transaction.
  EXPECT_EQ(state->begins, 0);

  engine.Open();  // already open: nothing happens
  EXPECT_EQ(state->CountCalls(FakeCall::kOpenSession), 1u);
}

// A refused open has to leave the engine as it was: closed, holding nothing and free to try again.
// The failure code 5 doubles as a marker, since a message that included it would contain that
// digit.
TEST_F(FilterEngineTest, OpenFailureRaisesAFixedMessageAndStaysClosed) {
  state->failOpen = 5;
  try {
    engine.Open();
    FAIL() << "Open did not raise";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::strlen(error.what()), 23u);
    EXPECT_EQ(std::string(error.what()).find('5'), std::string::npos) << "the code is not part of the message";
  }
  // The failure ends Open before the provider is added, so there is nothing to undo.
  EXPECT_EQ(state->CountCalls(FakeCall::kAddProvider), 0u);
  // An empty result means that no text was rejected, not that the addresses are blocked. On a
  // closed engine the list is passed over without a word, and just the count of 0 shows it.
  EXPECT_TRUE(engine.AddBlockFilters({u"192.0.2.1"}).empty());
  EXPECT_EQ(engine.ActiveFilterCount(), 0);

  state->failOpen = 0;
  engine.Open();  // still closed, so this opens
  EXPECT_TRUE(state->sessionOpen);
}

TEST_F(FilterEngineTest, ProviderAndSublayerFailuresAreIgnored) {
  state->failProvider = 5;
  state->failSublayer = 5;
  EXPECT_NO_THROW(engine.Open());
  EXPECT_TRUE(state->sessionOpen);
  // Without the sublayer no filter can be added: nothing is held or counted.
  EXPECT_TRUE(engine.AddBlockFilters({u"192.0.2.1"}).empty());
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
  // Clearing the failures is not enough: Open on an open session does nothing, so the Close that
  // follows is needed before the provider and sublayer can be tried again.
  state->failProvider = state->failSublayer = 0;
  engine.Close();
  // A second Open adds them afresh because the dynamic session took them away.
  engine.Open();
  // The count of 2 includes the attempt that failed in the first session.
  EXPECT_EQ(state->CountCalls(FakeCall::kAddProvider), 2u);
  EXPECT_EQ(state->CountCalls(FakeCall::kAddSublayer), 2u);
}

// A list without work must not cost a transaction, neither for adding nor for removing.
TEST_F(FilterEngineTest, EmptyListsBeginNoTransaction) {
  engine.Open();
  EXPECT_TRUE(engine.AddBlockFilters({}).empty());
  engine.RemoveBlockFilters({});
  EXPECT_EQ(state->begins, 0);
}

TEST_F(FilterEngineTest, Ipv4AddressGetsTwoExactFilters) {
  engine.Open();
  EXPECT_TRUE(engine.AddBlockFilters({u"203.0.113.7"}).empty());
  ASSERT_EQ(state->held.size(), 2u);
  // The order matters: filters are walked by ascending id, so this pins that the connect filter is
  // added before the accept filter.
  const std::array<Guid, 2> layers{platform::kLayerAleAuthConnectV4, platform::kLayerAleAuthRecvAcceptV4};
  std::size_t i = 0;
  for (const auto& [id, filter] : state->held) {  // ids ascend in add order
    EXPECT_NE(id, 0u);
    EXPECT_EQ(filter.layerKey, layers[i++]);
    EXPECT_EQ(filter.filterKey, platform::kNullGuid);
    EXPECT_EQ(filter.displayName, u"Tarnwall Block IP Filter");
    EXPECT_EQ(filter.flags, 0u);
    EXPECT_EQ(filter.subLayerKey, kSublayerKey);
    EXPECT_EQ(filter.weightType, platform::kValueEmpty);
    EXPECT_EQ(filter.actionType, 0x1001u);
    EXPECT_EQ(filter.condition.fieldKey, platform::kConditionIpRemoteAddress);
    EXPECT_EQ(filter.condition.matchType, 0u);
    EXPECT_EQ(filter.condition.valueType, 0x100u);
    // The address is one number with the first octet highest: 203, 0, 113, 7 are the bytes CB, 00,
    // 71, 07. Swapped byte order would give 0x077100CB and block another address. The full mask
    // below narrows the match to this single address.
    EXPECT_EQ(filter.condition.v4Addr, 0xCB007107u);
    EXPECT_EQ(filter.condition.v4Mask, 0xFFFFFFFFu);
  }
  // The count is in addresses, so the two filters count as 1.
  EXPECT_EQ(engine.ActiveFilterCount(), 1);
}

TEST_F(FilterEngineTest, Ipv6AddressGetsTwoExactFilters) {
  engine.Open();
  EXPECT_TRUE(engine.AddBlockFilters({u"2001:db8::1"}).empty());
  ASSERT_EQ(state->held.size(), 2u);
  const std::array<Guid, 2> layers{platform::kLayerAleAuthConnectV6, platform::kLayerAleAuthRecvAcceptV6};
  const std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01};
  std::size_t i = 0;
  for (const auto& [id, filter] : state->held) {
    EXPECT_EQ(filter.layerKey, layers[i++]);
    EXPECT_EQ(filter.subLayerKey, kSublayerKey);
    EXPECT_EQ(filter.actionType, 0x1001u);
    EXPECT_EQ(filter.condition.valueType, 0x101u);
    // Unlike the IPv4 number, the IPv6 address is handed over as 16 bytes in network order, and a
    // prefix length of 128 makes it a match on one address.
    EXPECT_EQ(filter.condition.v6Addr, bytes);
    EXPECT_EQ(filter.condition.v6PrefixLength, 128u);
  }
}

TEST_F(FilterEngineTest, RejectedTextsComeBackInInputOrder) {
  engine.Open();
  // Eleven texts: two addresses, one empty text and eight to be rejected. The text with a NUL
  // inside needs its explicit length of 11 (nine characters, the NUL and an x), because a literal
  // alone would end at the NUL and pass as a valid address.
  const std::vector<std::u16string> input{u"198.51.100.0/24",
                                          u"192.0.2.1",
                                          u"host.example",
                                          u"",
                                          u" 192.0.2.2",
                                          u"192.0.2.3\r",
                                          u"2001:db8::/32",
                                          u"1.2.3",
                                          std::u16string(u"192.0.2.4\0x", 11),
                                          u"192.0.2.\u0661",
                                          u"192.0.2.5"};
  const std::vector<std::u16string> expected{u"198.51.100.0/24",
                                             u"host.example",
                                             u" 192.0.2.2",
                                             u"192.0.2.3\r",
                                             u"2001:db8::/32",
                                             u"1.2.3",
                                             std::u16string(u"192.0.2.4\0x", 11),
                                             u"192.0.2.\u0661"};
  EXPECT_EQ(engine.AddBlockFilters(input), expected);
  EXPECT_EQ(engine.ActiveFilterCount(), 2);  // the empty text is neither filtered nor reported
  EXPECT_EQ(state->BlockedLayers(u"192.0.2.1"), 2);
  EXPECT_EQ(state->BlockedLayers(u"192.0.2.5"), 2);
  // The single form returns the rejected text itself and an empty text otherwise. An empty input
  // therefore gives the same answer as a successful add, although nothing is blocked for it.
  EXPECT_EQ(engine.AddBlockFilter(u"not an address"), u"not an address");
  EXPECT_EQ(engine.AddBlockFilter(u""), u"");
}

TEST_F(FilterEngineTest, HeldTextCallsNothingButAnotherSpellingIsItsOwnEntry) {
  engine.Open();
  engine.AddBlockFilters({u"2001:db8::1"});
  // The whole call log is compared, so even an empty transaction for a text already held would
  // fail the test.
  const std::size_t callsBefore = state->calls.size();
  EXPECT_EQ(engine.AddBlockFilter(u"2001:db8::1"), u"");
  EXPECT_EQ(state->calls.size(), callsBefore);

  engine.AddBlockFilters({u"2001:DB8::1"});
  // Entries are keyed by the text as written, not by the parsed address. Two spellings of one
  // address make two entries with a pair each: four filters in all, two of them on the connect
  // layer for the same address.
  EXPECT_EQ(engine.ActiveFilterCount(), 2);
  EXPECT_EQ(state->held.size(), 4u);
  EXPECT_EQ(state->HeldFor(platform::kLayerAleAuthConnectV6, u"2001:db8::1"), 2);

  // Removing one spelling leaves the other's filters in place.
  engine.RemoveBlockFilters({u"2001:DB8::1"});
  // Each entry owns its own filters, so removing one spelling deletes one pair and the address
  // stays blocked by the other.
  EXPECT_EQ(engine.ActiveFilterCount(), 1);
  EXPECT_EQ(state->HeldFor(platform::kLayerAleAuthConnectV6, u"2001:db8::1"), 1);
  EXPECT_EQ(state->HeldFor(platform::kLayerAleAuthRecvAcceptV6, u"2001:db8::1"), 1);
}

TEST_F(FilterEngineTest, RemovalTakesAwayBothFilters) {
  engine.Open();
  engine.AddBlockFilters({u"203.0.113.7", u"2001:db8::7", u"198.51.100.1"});
  engine.RemoveBlockFilters({u"203.0.113.7", u"2001:db8::7"});
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 0);
  EXPECT_EQ(state->BlockedLayers(u"2001:db8::7"), 0);
  EXPECT_EQ(state->BlockedLayers(u"198.51.100.1"), 2);
  EXPECT_EQ(engine.ActiveFilterCount(), 1);

  engine.RemoveBlockFilter(u"198.51.100.1");  // outside a transaction
  EXPECT_TRUE(state->held.empty());
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
}

TEST_F(FilterEngineTest, RemovingAnAbsentTextCallsNothing) {
  engine.Open();
  engine.AddBlockFilters({u"192.0.2.1"});
  const std::size_t callsBefore = state->calls.size();
  engine.RemoveBlockFilter(u"192.0.2.2");
  // The trailing space makes this a different text. Lookup compares exact texts and trims nothing,
  // so the held address stays.
  engine.RemoveBlockFilter(u"192.0.2.1 ");
  EXPECT_EQ(state->calls.size(), callsBefore);
}

TEST_F(FilterEngineTest, CloseResetAndDestructionEmptyEverything) {
  engine.Open();
  engine.AddBlockFilters({u"192.0.2.1", u"2001:db8::1"});
  engine.Close();
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
  EXPECT_FALSE(state->sessionOpen);
  engine.Close();  // closed already: no second engine close
  EXPECT_EQ(state->CountCalls(FakeCall::kCloseSession), 1u);

  engine.Open();
  engine.AddBlockFilters({u"192.0.2.1"});
  // Unlike Close, Reset ends with an open session that has its sublayer again, but no filters: the
  // caller has to add the addresses anew.
  engine.Reset();
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
  EXPECT_TRUE(state->sessionOpen);
  EXPECT_TRUE(state->held.empty());
  EXPECT_TRUE(state->sublayer);
  // The text is accepted again in the fresh session.
  engine.AddBlockFilters({u"192.0.2.1"});
  EXPECT_EQ(state->BlockedLayers(u"192.0.2.1"), 2);

  { FilterEngine scoped(std::make_unique<FakePacketFilter>(state)); }  // closed: nothing to do
  // When the reopening inside Reset fails, the error reaches the caller and the table is empty all
  // the same, so the count claims nothing that a session no longer holds.
  state->failOpen = 1;
  EXPECT_THROW(engine.Reset(), std::runtime_error);
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
}

TEST(FilterEngineLifetime, DestructionClosesTheSession) {
  // The state is created outside the inner scope so that it outlives the engine and can still be
  // read after the destructor has run.
  auto state = std::make_shared<FakePacketFilterState>();
  {
    FilterEngine engine(std::make_unique<FakePacketFilter>(state));
    engine.Open();
    engine.AddBlockFilters({u"192.0.2.1"});
  }
  EXPECT_FALSE(state->sessionOpen);
  EXPECT_EQ(state->CountCalls(FakeCall::kCloseSession), 1u);
  EXPECT_TRUE(state->held.empty());
}

// Transactions per list length: at most 5000 addresses each, fewer when the
// backend says its transaction is full, and no empty transaction after a
// list that fills its last batch.
struct BatchRow {
  const char* name;
  std::size_t addresses;
  std::vector<std::size_t> batches;  // addresses per transaction
  std::size_t fullAfterChanges = 0;  // the backend's batch is full at this many filter changes
};

// Joins the shared fixture with a row parameter; the test body uses the fixture's engine and state
// and takes the list length from the row.
class FilterEngineBatchTest : public FilterEngineTest, public ::testing::WithParamInterface<BatchRow> {};

TEST_P(FilterEngineBatchTest, AddsAndRemovesInBatchesOf5000) {
  const BatchRow& row = GetParam();
  state->fullAfterChanges = row.fullAfterChanges;
  engine.Open();
  const auto addresses = V4Addresses(row.addresses);
  EXPECT_TRUE(engine.AddBlockFilters(addresses).empty());
  ASSERT_EQ(state->batches.size(), row.batches.size());
  for (std::size_t i = 0; i < row.batches.size(); ++i) {
    EXPECT_EQ(state->batches[i].adds, 2 * row.batches[i]) << "batch " << i;
    EXPECT_TRUE(state->batches[i].committed);
  }
  EXPECT_EQ(state->begins, static_cast<int>(row.batches.size()));
  EXPECT_EQ(state->commits, static_cast<int>(row.batches.size()));
  EXPECT_EQ(engine.ActiveFilterCount(), static_cast<std::int32_t>(row.addresses));

  state->batches.clear();
  state->begins = state->commits = 0;
  engine.RemoveBlockFilters(addresses);
  ASSERT_EQ(state->batches.size(), row.batches.size());
  for (std::size_t i = 0; i < row.batches.size(); ++i) {
    EXPECT_EQ(state->batches[i].deletes, 2 * row.batches[i]) << "batch " << i;
  }
  EXPECT_EQ(state->commits, static_cast<int>(row.batches.size()));
  EXPECT_TRUE(state->held.empty());
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FilterEngineBatchTest,
                         ::testing::Values(BatchRow{"one", 1, {1}}, BatchRow{"below", 4999, {4999}},
                                           BatchRow{"exact", 5000, {5000}}, BatchRow{"above", 5001, {5000, 1}},
                                           BatchRow{"twoExact", 10000, {5000, 5000}},
                                           BatchRow{"three", 12001, {5000, 5000, 2001}},
                                           // Full at 3001 changes: the address whose second filter passes it
                                           // still completes its pair.
                                           BatchRow{"fullBackend", 5000, {1501, 1501, 1501, 497}, 3001},
                                           BatchRow{"fullAtOnce", 3, {1, 1, 1}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilterEngineTest, FailedCommitOfAddsLeavesTheTableEqualToTheEngine) {
  engine.Open();
  auto addresses = V4Addresses(12001);
  addresses[7000] = u"bad text";    // rejected inside the failed batch
  addresses[11000] = u"late text";  // in the batch never reached
  addresses[100] = u"early text";
  // The add makes the first commits of this fake, so 2 is the batch of positions 5000 to 9999.
  state->failCommitAt = 2;
  const auto rejected = engine.AddBlockFilters(addresses);
  // Position 7000 lies in the batch that failed and is still reported, since its text was judged
  // before the commit. Position 11000 is not, because adding stops after the failed commit and
  // never gets that far.
  EXPECT_EQ(rejected, (std::vector<std::u16string>{u"early text", u"bad text"}));
  EXPECT_EQ(state->begins, 2) << "no batch after the failed commit";
  EXPECT_EQ(state->aborts, 1);
  // Batches of AddBlockFilters are cut by list position, rejected texts included. Positions 0 to
  // 4999 hold one bad text, so the first batch leaves 4999 addresses and not 5000.
  ExpectHolds(engine, *state, 4999);
  EXPECT_EQ(state->BlockedLayers(addresses[6000]), 0);

  // The next cycle adds what the failed batch lost.
  engine.AddBlockFilters(addresses);
  // All three bad texts are still in the list, which leaves 11998 addresses. Those held from the
  // first batch need no new filters.
  EXPECT_EQ(engine.ActiveFilterCount(), 12001 - 3);
  EXPECT_EQ(state->BlockedLayers(addresses[6000]), 2);
  ExpectTableMatchesEngine(engine, *state);
}

TEST_F(FilterEngineTest, FailedCommitOfRemovalsRestoresTheErasedEntries) {
  engine.Open();
  const auto addresses = V4Addresses(12001);
  engine.AddBlockFilters(addresses);  // 3 commits
  // The add used up three commits, so the fifth is that of the second removal batch, positions
  // 5000 to 9999.
  state->failCommitAt = 3 + 2;
  engine.RemoveBlockFilters(addresses);
  EXPECT_EQ(state->begins, 3 + 3) << "removal goes on after a failed batch";
  EXPECT_EQ(state->aborts, 1);
  // The entries of the failed batch must come back into the table. If they stayed erased, their
  // 10000 filters would go on blocking with no entry left to remove them by.
  ExpectHolds(engine, *state, 5000);
  EXPECT_EQ(state->BlockedLayers(addresses[5000]), 2);
  EXPECT_EQ(state->BlockedLayers(addresses[10000]), 0);

  engine.RemoveBlockFilters(addresses);  // the retry unblocks them
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
  EXPECT_TRUE(state->held.empty());
}

TEST_F(FilterEngineTest, FailedBeginStopsAddsAndSkipsOneRemovalBatch) {
  engine.Open();
  state->failEveryBegin = true;
  // The result is empty although the list contains a bad text: without a transaction no text is
  // judged, so a caller cannot take this for a list of good addresses.
  EXPECT_TRUE(engine.AddBlockFilters({u"bad", u"192.0.2.1"}).empty());
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
  EXPECT_EQ(state->CountCalls(FakeCall::kAddFilter), 0u);
  state->failEveryBegin = false;

  auto addresses = V4Addresses(12001);
  addresses[11000] = u"late text";
  // Taken relative to the counter, because the refused begin above has already been made on this
  // fake.
  state->failBeginAt = state->begins + 2;
  // The first batch holds good addresses only. The bad text stands at position 11000, in the third
  // batch, which is not reached once the second cannot begin.
  EXPECT_TRUE(engine.AddBlockFilters(addresses).empty());
  ExpectHolds(engine, *state, 5000);

  engine.AddBlockFilters(addresses);
  // The list has 12001 positions, one of them bad. The first 5000 addresses were held already, so
  // this cycle adds the other 7000.
  ASSERT_EQ(engine.ActiveFilterCount(), 12000);
  state->failBeginAt = state->begins + 2;
  engine.RemoveBlockFilters(addresses);
  // The second batch had no transaction: it is skipped, the third still runs.
  EXPECT_EQ(engine.ActiveFilterCount(), 5000);
  EXPECT_EQ(state->BlockedLayers(addresses[5000]), 2);
  EXPECT_EQ(state->BlockedLayers(addresses[12000]), 0);
  ExpectTableMatchesEngine(engine, *state);

  state->failEveryBegin = true;
  engine.RemoveBlockFilters(addresses);  // no first transaction: nothing changes
  EXPECT_EQ(engine.ActiveFilterCount(), 5000);
}

// More than one batch to remove, and the first one fails: a failed commit
// restores that batch and the later batches still run; no transaction at the
// start changes nothing at all.
TEST_F(FilterEngineTest, AFailingFirstRemovalBatchOfManyKeepsItsAddresses) {
  const auto addresses = V4Addresses(12001);
  struct Row {
    const char* name;
    bool failBegin;  // else the commit fails
    // With a failed commit, the 5000 addresses of the first batch remain and the other 7001 go.
    // With a failed begin all 12001 remain.
    int remaining;
    bool laterBatchesRan;
  } rows[] = {{"first commit fails", false, 5000, true}, {"first begin fails", true, 12001, false}};
  for (const auto& row : rows) {
    // Hides the fixture's members of the same names, so each row starts with a fresh engine and
    // counters at zero.
    auto state = std::make_shared<FakePacketFilterState>();
    FilterEngine engine(std::make_unique<FakePacketFilter>(state));
    engine.Open();
    ASSERT_TRUE(engine.AddBlockFilters(addresses).empty());
    (row.failBegin ? state->failBeginAt : state->failCommitAt) = state->begins + 1;
    // After the add both the begin and the commit counter stand at 3, so one more than the begin
    // counter names the first removal batch for either kind of failure.
    engine.RemoveBlockFilters(addresses);
    EXPECT_EQ(engine.ActiveFilterCount(), row.remaining) << row.name;
    ExpectTableMatchesEngine(engine, *state);
    // The probes are the edges of the batches: first and last address of the first, first address
    // of the second, and last address of the third.
    EXPECT_EQ(state->BlockedLayers(addresses[0]), 2) << row.name;
    EXPECT_EQ(state->BlockedLayers(addresses[4999]), 2) << row.name;
    EXPECT_EQ(state->BlockedLayers(addresses[5000]), row.laterBatchesRan ? 0 : 2) << row.name;
    EXPECT_EQ(state->BlockedLayers(addresses[12000]), row.laterBatchesRan ? 0 : 2) << row.name;

    engine.RemoveBlockFilters(addresses);  // the next cycle finishes the removal
    EXPECT_EQ(engine.ActiveFilterCount(), 0) << row.name;
    EXPECT_TRUE(state->held.empty()) << row.name;
  }
}

// The two runs that keep the table right, mending half pairs (Heal) and
// dropping held addresses that became never blocked, over three batches with
// one of them failing: mending stops when no transaction begins and goes on
// past a refused commit; dropping tries every batch. The next call finishes
// either.
TEST_F(FilterEngineTest, MaintenanceRunsGoOnOrStopAfterAFailedBatchByTheirRule) {
  const auto addresses = V4Addresses(12001);
  // The never-blocked list is taken as one-byte texts. The generated addresses consist of ASCII
  // digits and dots, so narrowing them loses nothing.
  std::vector<std::string> texts;
  for (const auto& address : addresses) texts.emplace_back(address.begin(), address.end());
  enum class Run { kMend, kDrop };
  struct Row {
    const char* name;
    Run run;
    bool failBegin;  // else the commit fails
    int failingBatch;
    int begins;             // transactions begun or tried by the run
    // Follows from the batches of 5000, 5000 and 2001. A mending run that cannot begin at all
    // leaves 12001; one refused commit leaves its own batch, which is 2001 if it is the last. A
    // dropping run leaves 5000 even when its first begin fails, where RemoveBlockFilters would
    // stop and leave everything.
    std::size_t untouched;  // addresses the run left as they were
  } rows[] = {
      {"mend, first begin fails", Run::kMend, true, 1, 1, 12001},
      {"mend, first commit fails", Run::kMend, false, 1, 3, 5000},
      {"mend, last commit fails", Run::kMend, false, 3, 3, 2001},
      {"drop, first begin fails", Run::kDrop, true, 1, 3, 5000},
      {"drop, second commit fails", Run::kDrop, false, 2, 3, 5000},
  };
  for (const auto& row : rows) {
    auto state = std::make_shared<FakePacketFilterState>();
    FilterEngine engine(std::make_unique<FakePacketFilter>(state));
    engine.Open();
    // With the accept layer refusing, each address gets its connect filter alone, which makes
    // 12001 half pairs for the run to mend. The refusal is lifted after the add, or mending could
    // not succeed.
    if (row.run == Run::kMend) state->failAddOnLayer = platform::kLayerAleAuthRecvAcceptV4;
    ASSERT_TRUE(engine.AddBlockFilters(addresses).empty());
    state->failAddOnLayer.reset();
    const int before = state->begins;
    (row.failBegin ? state->failBeginAt : state->failCommitAt) =
        (row.failBegin ? state->begins : state->commits) + row.failingBatch;
    // Held addresses still to drop, or addresses still holding half a pair.
    const auto untouched = [&] {
      // Addresses still held are those that have not been dropped yet.
      if (row.run == Run::kDrop) return static_cast<std::size_t>(engine.ActiveFilterCount());
      // Whole pairs would make 24002 filters, and each half pair lacks one, so the difference is
      // the number of half pairs. When the first mending commit fails, 12001 + 7001 = 19002
      // filters are held and 5000 pairs remain open.
      return 2 * addresses.size() - state->held.size();
    };
    const auto runOnce = [&] {
      if (row.run == Run::kMend) {
        engine.Heal(false);
      } else {
        engine.SetNeverBlocked(texts);
      }
    };
    runOnce();
    EXPECT_EQ(state->begins - before, row.begins) << row.name;
    EXPECT_EQ(untouched(), row.untouched) << row.name;
    // Skipped for mending, where open half pairs make the filter total differ from twice the
    // address count.
    if (row.run == Run::kDrop) ExpectTableMatchesEngine(engine, *state);
    if (row.run == Run::kMend) {
      EXPECT_EQ(engine.ActiveFilterCount(), 12001) << row.name;
    }

    // The planted failure names a counter position that has now passed, so the second run meets no
    // failure.
    runOnce();
    EXPECT_EQ(untouched(), 0u) << row.name << ": the next call finishes the run";
    if (row.run == Run::kDrop) {
      // An address dropped because it became never blocked moves to the rejected texts, so each
      // one is still accounted for.
      EXPECT_EQ(engine.RejectedTextCount(), 12001) << row.name;
    }
  }
}

TEST_F(FilterEngineTest, AddFailingOnOneLayerKeepsTheOtherFilter) {
  engine.Open();
  state->failAddOnLayer = platform::kLayerAleAuthConnectV4;
  engine.AddBlockFilters({u"192.0.2.1", u"2001:db8::1"});
  // An address with one filter out of two counts as held, just as a whole pair does.
  EXPECT_EQ(engine.ActiveFilterCount(), 2);
  EXPECT_EQ(state->HeldFor(platform::kLayerAleAuthRecvAcceptV4, u"192.0.2.1"), 1);
  EXPECT_EQ(state->HeldFor(platform::kLayerAleAuthConnectV4, u"192.0.2.1"), 0);
  EXPECT_EQ(state->BlockedLayers(u"2001:db8::1"), 2);

  const std::size_t deletesBefore = state->CountCalls(FakeCall::kDeleteFilter);
  engine.RemoveBlockFilters({u"192.0.2.1"});
  EXPECT_EQ(state->CountCalls(FakeCall::kDeleteFilter), deletesBefore + 1) << "only the filter that exists";
  EXPECT_EQ(state->BlockedLayers(u"192.0.2.1"), 0);
}

TEST_F(FilterEngineTest, AddressWithNoFilterGetsNoEntryAndIsTriedAgain) {
  engine.Open();
  // Without the sublayer every add fails, on both layers.
  const auto sublayer = state->sublayer;
  // The sublayer is taken out of the fake behind the engine's back and put back below; the session
  // stays open all the while.
  state->sublayer.reset();
  EXPECT_EQ(engine.AddBlockFilter(u"192.0.2.1"), u"");
  // An entry needs at least one filter behind it. Had the address been entered anyway, the second
  // add would find it held, call nothing and leave it unblocked.
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
  state->sublayer = sublayer;
  const std::size_t addsBefore = state->CountCalls(FakeCall::kAddFilter);
  EXPECT_EQ(engine.AddBlockFilter(u"192.0.2.1"), u"");
  EXPECT_EQ(state->CountCalls(FakeCall::kAddFilter), addsBefore + 2);
  EXPECT_EQ(engine.ActiveFilterCount(), 1);
}

// The one-byte form of texts, as the worker hands the decoded lists over.
struct ByteList {
  std::vector<std::string> texts;
  // These views point into the texts above, so the texts must not change after construction, and a
  // copy of this object would carry views into the original's texts.
  std::vector<std::string_view> views;
  explicit ByteList(std::vector<std::string> t) : texts(std::move(t)) {
    for (const auto& text : texts) views.emplace_back(text);
  }
  ByteTexts Texts() const { return ByteTexts(views); }
};

std::vector<std::string> V4Bytes(std::size_t n, std::size_t first = 0) {
  std::vector<std::string> out;
  for (const auto& wide : V4Addresses(n, first)) out.emplace_back(wide.begin(), wide.end());
  return out;
}

TEST_F(FilterEngineTest, FullListIsAppliedAsTheDifferenceAddsFirst) {
  engine.Open();
  engine.AddBlockFilters({u"192.0.2.1", u"192.0.2.2", u"192.0.2.3"});
  // Marks where the log of setup calls ends, so that the sequence checked below belongs to the
  // full list alone.
  const std::size_t callsBefore = state->calls.size();
  const ByteList list({"192.0.2.2", "192.0.2.4", "192.0.2.3", "192.0.2.4", "bad"});
  EXPECT_EQ(engine.ReplaceBlockFilters(list.Texts()), (std::vector<std::u16string>{u"bad"}));

  std::vector<FakeCall> calls;
  for (std::size_t i = callsBefore; i < state->calls.size(); ++i) calls.push_back(state->calls[i].call);
  // One transaction adds 192.0.2.4 (once), the next deletes 192.0.2.1; the
  // addresses listed before and after are never touched.
  EXPECT_EQ(calls, (std::vector<FakeCall>{FakeCall::kBegin, FakeCall::kAddFilter, FakeCall::kAddFilter,
                                          FakeCall::kCommit, FakeCall::kBegin, FakeCall::kDeleteFilter,
                                          FakeCall::kDeleteFilter, FakeCall::kCommit}));
  EXPECT_EQ(state->BlockedLayers(u"192.0.2.1"), 0);
  for (const char16_t* kept : {u"192.0.2.2", u"192.0.2.3", u"192.0.2.4"}) EXPECT_EQ(state->BlockedLayers(kept), 2);
  ExpectHolds(engine, *state, 3, 1);

  // The same list again: nothing to do, no transaction.
  const int beginsBefore = state->begins;
  // The repeated address and the bad text are in the list again, yet neither begins a transaction:
  // the address is held and a rejected text needs no filter.
  engine.ReplaceBlockFilters(list.Texts());
  EXPECT_EQ(state->begins, beginsBefore);
  EXPECT_EQ(engine.ActiveFilterCount(), 3);
}

TEST_F(FilterEngineTest, FullListCostsTheDifferenceInTransactionsOfAddedAddresses) {
  engine.Open();
  const ByteList held(V4Bytes(12000));
  engine.AddBlockFilters(held.Texts());
  // 1% changed: the first 120 leave, 120 new ones come, spread over the list.
  auto next = V4Bytes(12000);
  // Positions 0, 100 and so on up to 11900 get the addresses 20000 to 20119, so the changes lie
  // throughout the list and not in one block.
  for (std::size_t i = 0; i < 120; ++i) next[i * 100] = V4Bytes(1, 20000 + i).front();
  const ByteList list(std::move(next));
  state->batches.clear();
  engine.ReplaceBlockFilters(list.Texts());
  ASSERT_EQ(state->batches.size(), 2u);
  // 120 new addresses with two filters each. The second transaction deletes the 240 filters of the
  // addresses they replaced.
  EXPECT_EQ(state->batches[0].adds, 240u);
  EXPECT_EQ(state->batches[0].deletes, 0u);
  EXPECT_EQ(state->batches[1].deletes, 240u);
  ExpectHolds(engine, *state, 12000);

  // 6000 new ones: two add transactions, 5000 and 1000 added addresses.
  auto more = V4Bytes(12000);
  // The even positions get the addresses 40000 to 45999. The odd ones are held already and lie
  // between the new ones.
  for (std::size_t i = 0; i < 6000; ++i) more[2 * i] = V4Bytes(1, 40000 + i).front();
  const ByteList bigger(std::move(more));
  state->batches.clear();
  engine.ReplaceBlockFilters(bigger.Texts());
  ASSERT_EQ(state->batches.size(), 4u);
  // A full list is cut by added addresses and not by list position: the held ones in between take
  // no room, so the first transaction is filled with 5000 new addresses.
  EXPECT_EQ(state->batches[0].adds, 2 * 5000u);
  EXPECT_EQ(state->batches[1].adds, 2 * 1000u);
  // 6000 addresses leave: 5880 even ones of the original list and the 120 that came with the last
  // change. That is more than one batch, hence two delete transactions; the test pins their sum of
  // 12000 filters, not the split.
  EXPECT_EQ(state->batches[2].deletes + state->batches[3].deletes, 2 * (6000u + 120u - 120u));
  ExpectHolds(engine, *state, 12000);
}

TEST_F(FilterEngineTest, FullListOnAClosedEngineOpensIt) {
  const ByteList list({"192.0.2.1", "2001:db8::1"});
  // ReplaceBlockFilters opens a closed engine by itself, whereas AddBlockFilters does nothing on
  // one. The price is that it can raise the error of a failed open, as the end of this test shows.
  EXPECT_TRUE(engine.ReplaceBlockFilters(list.Texts()).empty());
  EXPECT_TRUE(state->sessionOpen);
  EXPECT_EQ(state->BlockedLayers(u"2001:db8::1"), 2);
  state->failOpen = 5;
  engine.Close();
  EXPECT_THROW(engine.ReplaceBlockFilters(list.Texts()), std::runtime_error);
}

TEST_F(FilterEngineTest, FailedAddOfAFullListKeepsEveryHeldAddressAndStillRemovesTheUnlisted) {
  engine.Open();
  const ByteList held(V4Bytes(100));
  engine.AddBlockFilters(held.Texts());
  auto next = V4Bytes(100, 50);  // 0-49 leave, 100-149 come
  const ByteList list(std::move(next));
  state->failCommitAt = state->commits + 1;
  engine.ReplaceBlockFilters(list.Texts());
  // From 100 held, the failed batch adds none of its 50 and the removal still takes 50 away.
  EXPECT_EQ(engine.ActiveFilterCount(), 50) << "50-99 stay, the new ones were aborted, 0-49 removed";
  EXPECT_EQ(state->BlockedLayers(V4Addresses(1, 75).front()), 2);
  EXPECT_EQ(state->BlockedLayers(V4Addresses(1, 120).front()), 0);
  EXPECT_EQ(state->BlockedLayers(V4Addresses(1, 10).front()), 0);
  ExpectTableMatchesEngine(engine, *state);
  // One refused commit gives one fault, however many addresses the batch had. Taking the faults
  // also clears them, so the second call finds none and a failure is not handed out twice.
  const auto faults = engine.TakeFaults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].operation, FilterOperation::kCommit);
  EXPECT_EQ(faults[0].code, state->failureCode);
  EXPECT_TRUE(engine.TakeFaults().empty());

  engine.ReplaceBlockFilters(list.Texts());  // the next cycle completes it
  ExpectHolds(engine, *state, 100);

  // Held addresses listed after the failed batch are still listed: they stay.
  auto late = V4Bytes(6000, 1000);  // new ones first, more than one batch
  // The held addresses stand at positions 6000 to 6099, behind the 5000 additions of the batch
  // that fails. If texts after the failure did not count as listed, the removal would unblock all
  // 100 of them.
  for (const auto& text : V4Bytes(100, 50)) late.push_back(text);
  const ByteList newFirst(std::move(late));
  state->failCommitAt = state->commits + 1;
  engine.ReplaceBlockFilters(newFirst.Texts());
  EXPECT_EQ(engine.ActiveFilterCount(), 100) << "nothing added, nothing listed removed";
  EXPECT_EQ(state->BlockedLayers(V4Addresses(1, 149).front()), 2);
  ExpectTableMatchesEngine(engine, *state);
}

TEST_F(FilterEngineTest, RejectedTextsAreKeptAsHeldTextsAre) {
  engine.Open();
  engine.AddBlockFilters({u"bad", u"Bad", u"bad", u"", u"192.0.2.1", std::u16string(u"\u0661x")});
  // The three are bad, Bad and the text with the non-ASCII digit; the second bad adds nothing.
  EXPECT_EQ(engine.RejectedTextCount(), 3) << "distinct texts, case kept, the empty text not at all";
  engine.AddBlockFilters({u"bad"});  // a re-sent text counts once
  EXPECT_EQ(engine.RejectedTextCount(), 3);
  engine.RemoveBlockFilters({u"Bad", u"\u0661x", u"never"});
  EXPECT_EQ(engine.RejectedTextCount(), 1);
  const ByteList removal({"bad"});
  engine.RemoveBlockFilters(removal.Texts());
  EXPECT_EQ(engine.RejectedTextCount(), 0);

  const ByteList full({"x/24", "192.0.2.1", "\xE9"});
  // A byte above 0x7F is widened with its sign, so 0xE9 comes back as 0xFFE9. The removal by that
  // UTF-16 text further down works because both forms lead to the same key.
  EXPECT_EQ(engine.ReplaceBlockFilters(full.Texts()),
            (std::vector<std::u16string>{u"x/24", std::u16string{char16_t(0xFFE9)}}));
  EXPECT_EQ(engine.RejectedTextCount(), 2) << "a full list replaces the rejected texts";
  engine.RemoveBlockFilter(std::u16string{char16_t(0xFFE9)});  // the same text in its UTF-16 form
  EXPECT_EQ(engine.RejectedTextCount(), 1);
  engine.Reset();
  EXPECT_EQ(engine.RejectedTextCount(), 0);
  engine.AddBlockFilters({u"bad"});
  engine.Close();
  EXPECT_EQ(engine.RejectedTextCount(), 0);
}

// A full list says which texts are listed, the rejected ones too: a rejected
// text held from before stays when the list names it again and goes when it
// does not, and the list's new rejected texts join.
TEST_F(FilterEngineTest, AFullListReplacesTheRejectedTextsHeldFromBefore) {
  engine.Open();
  EXPECT_EQ(engine.AddBlockFilters({u"kept bad", u"dropped bad", u"192.0.2.1"}).size(), 2u);
  ASSERT_EQ(engine.RejectedTextCount(), 2);

  const ByteList full({"kept bad", "new bad", "192.0.2.1", "192.0.2.2"});
  EXPECT_EQ(engine.ReplaceBlockFilters(full.Texts()), (std::vector<std::u16string>{u"kept bad", u"new bad"}));
  EXPECT_EQ(engine.RejectedTextCount(), 2) << "kept bad and new bad; dropped bad is no longer listed";
  engine.RemoveBlockFilters({u"dropped bad"});
  EXPECT_EQ(engine.RejectedTextCount(), 2) << "dropped bad was gone already";
  engine.RemoveBlockFilters({u"kept bad", u"new bad"});
  EXPECT_EQ(engine.RejectedTextCount(), 0);
  EXPECT_EQ(engine.ActiveFilterCount(), 2);

  // A full list without rejected texts leaves none.
  engine.AddBlockFilters({u"late bad"});
  const ByteList clean({"192.0.2.1"});
  EXPECT_TRUE(engine.ReplaceBlockFilters(clean.Texts()).empty());
  EXPECT_EQ(engine.RejectedTextCount(), 0);
  EXPECT_EQ(engine.ActiveFilterCount(), 1);
}

TEST_F(FilterEngineTest, ByteFormAndUtf16FormNameTheSameTexts) {
  engine.Open();
  // The last two are spellings of one address and make two entries, so three texts are held for
  // two addresses.
  const ByteList bytes({"192.0.2.1", "2001:DB8::1", "2001:db8::1"});
  EXPECT_TRUE(engine.AddBlockFilters(bytes.Texts()).empty());
  EXPECT_EQ(engine.ActiveFilterCount(), 3);
  const std::size_t callsBefore = state->calls.size();
  EXPECT_EQ(engine.AddBlockFilter(u"2001:DB8::1"), u"");
  EXPECT_EQ(state->calls.size(), callsBefore) << "held in the other form";
  engine.RemoveBlockFilters({u"2001:DB8::1"});
  EXPECT_EQ(state->HeldFor(platform::kLayerAleAuthConnectV6, u"2001:db8::1"), 1);
  const ByteList removal({"192.0.2.1", "2001:db8::1"});
  engine.RemoveBlockFilters(removal.Texts());
  EXPECT_TRUE(state->held.empty());
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
}

// The count is kept, not counted: it follows adds, removals, undone batches,
// Close and Reset. The fake's held filters are the truth it is checked
// against after every step.
TEST_F(FilterEngineTest, RunningCountFollowsEveryChange) {
  engine.Open();
  const auto addresses = V4Addresses(11000);
  engine.AddBlockFilters(addresses);
  ExpectTableMatchesEngine(engine, *state);
  // The removal runs in batches of 5000, 5000 and 1000. With the second undone, the addresses 5000
  // to 9999 are what stays.
  state->failCommitAt = state->commits + 2;
  engine.RemoveBlockFilters(addresses);  // the second batch is undone
  ExpectHolds(engine, *state, 5000);
  state->failCommitAt = state->commits + 1;
  // The first batch, addresses 0 to 4999, is undone and adding stops there, so the count must
  // return to 5000 instead of keeping what the batch had put in.
  engine.AddBlockFilters(addresses);  // the first batch is undone: nothing new
  ExpectHolds(engine, *state, 5000);
  engine.AddBlockFilters(addresses);
  ExpectHolds(engine, *state, 11000);
  engine.Reset();
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
  engine.AddBlockFilters(addresses);
  engine.Close();
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
}

// The address table against a plain map, through a long random sequence of
// inserts and erases (erase moves the last entry, shifts the probe run back,
// and leaves garbage that Compact drops).
TEST(AddressTable, AgreesWithAMapThroughRandomChanges) {
  filter_detail::AddressTable table;
  filter_detail::AddressTable::TextBuffer buffer;
  std::unordered_map<std::string, std::uint64_t> reference;
  std::mt19937 random(7);
  const auto text = [&](std::uint32_t n) {
    return "10." + std::to_string(n % 256) + "." + std::to_string(n / 256 % 256) + ".1";
  };
  for (int step = 0; step < 200000; ++step) {
    const std::string t = text(random() % 20000);
    const std::uint32_t index = table.Find(t);
    if (random() % 3 != 0) {
      if (index == filter_detail::AddressTable::kAbsent) {
        ASSERT_FALSE(reference.contains(t)) << t;
        filter_detail::AddressTable::Entry entry;
        entry.connect = static_cast<std::uint64_t>(step) + 1;
        table.Insert(t, filter_detail::AddressTable::Hash(t), entry);
        reference[t] = entry.connect;
      }
    } else if (index != filter_detail::AddressTable::kAbsent) {
      ASSERT_EQ(table.At(index).connect, reference.at(t)) << t;
      ASSERT_EQ(table.Text(index, buffer), t);
      table.Erase(index);
      reference.erase(t);
    }
    if (step % 50000 == 0) table.Compact();
  }
  ASSERT_EQ(table.Size(), reference.size());
  table.Compact();
  for (const auto& [t, id] : reference) {
    const std::uint32_t index = table.Find(t);
    ASSERT_NE(index, filter_detail::AddressTable::kAbsent) << t;
    EXPECT_EQ(table.At(index).connect, id);
    EXPECT_EQ(table.Text(index, buffer), t);
  }
}

// ---- Healing: the system's state over the table -----------------------------

// On a backend whose ids the table keeps whole, and on one whose ids it
// keeps as their low 32 bits (and asks the backend for the rest).
class FilterEngineIdsTest : public FilterEngineTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Ids, FilterEngineIdsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "short" : "whole"; });

TEST_P(FilterEngineIdsTest, FiltersDeletedFromOutsideAreAddedAgainByTheNextHeal) {
  state->shortIds = GetParam();
  engine.Open();
  engine.AddBlockFilters(std::vector<std::u16string>{u"203.0.113.7", u"203.0.113.8", u"2001:db8::1"});
  state->LoseFilters(state->HeldIdsFor(u"203.0.113.7"), true);
  const auto accept = state->HeldIdsFor(u"2001:db8::1");
  ASSERT_EQ(accept.size(), 2u);
  state->LoseFilters({accept[1]}, false);  // found only by a thorough check

  HealReport report = engine.Heal(false);
  EXPECT_FALSE(report.sessionLost);
  EXPECT_EQ(report.lostFilters, 2u);
  EXPECT_EQ(report.lostAddresses, 1u);
  EXPECT_EQ(report.restoredFilters, 2u);
  EXPECT_EQ(report.missingFilters, 0u);
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(state->BlockedLayers(u"2001:db8::1"), 1) << "a cheap check sees only what the system reported";

  report = engine.Heal(true);
  EXPECT_EQ(report.lostFilters, 1u);
  EXPECT_EQ(report.restoredFilters, 1u);
  EXPECT_EQ(state->BlockedLayers(u"2001:db8::1"), 2);
  ExpectTableMatchesEngine(engine, *state);
  EXPECT_EQ(state->thoroughChecks, 1);

  // The restored filters are the table's: removal takes them away.
  engine.RemoveBlockFilters(std::vector<std::u16string>{u"203.0.113.7", u"2001:db8::1"});
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 0);
  EXPECT_EQ(state->BlockedLayers(u"2001:db8::1"), 0);
  EXPECT_FALSE(engine.Heal(true).AnythingLost());
  // And so does a whole list without the last one.
  engine.ReplaceBlockFilters(ByteTexts(std::vector<std::string_view>{"2001:db8::1"}));
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.8"), 0);
  EXPECT_EQ(state->BlockedLayers(u"2001:db8::1"), 2);
  ExpectHolds(engine, *state, 1);
  EXPECT_EQ(state->CountCalls(FakeCall::kDeleteFilter), 6u);
}

// What the system mended in place reaches the report, once; a change the
// system tells of between cycles says a Heal is due, and a closed engine
// asks nothing.
TEST_F(FilterEngineTest, HealReportsWhatTheSystemMendedInPlaceAndChangesSeenAskForIt) {
  EXPECT_FALSE(engine.ChangesSeen());
  state->changesPending = true;
  EXPECT_FALSE(engine.ChangesSeen()) << "closed";
  engine.Open();
  engine.AddBlockFilters(std::vector<std::u16string>{u"203.0.113.7"});
  EXPECT_TRUE(engine.ChangesSeen());
  state->nextRepairs = {3, 2, true};
  HealReport report = engine.Heal(false);
  EXPECT_FALSE(engine.ChangesSeen()) << "the check took it";
  EXPECT_FALSE(report.sessionLost);
  EXPECT_FALSE(report.AnythingLost());
  EXPECT_TRUE(report.AnythingMended());
  EXPECT_EQ(report.repairedObjects, 3u);
  EXPECT_EQ(report.foreignRemoved, 2u);
  EXPECT_TRUE(report.refilled);
  report = engine.Heal(false);
  EXPECT_FALSE(report.AnythingMended());
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 2);
}

TEST_F(FilterEngineTest, AGoneSessionIsResetAndRefilledKeepingTheRejectedTexts) {
  engine.Open();
  engine.AddBlockFilters(std::vector<std::u16string>{u"203.0.113.7", u"2001:db8::1", u"not an address"});
  state->KillSession();
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 0);

  const HealReport report = engine.Heal(false);
  EXPECT_TRUE(report.sessionLost);
  EXPECT_EQ(report.checkCode, platform::kFwpSessionAborted);
  EXPECT_EQ(report.lostAddresses, 2u);
  // Two addresses with two filters each. The rejected text has none, so it plays no part in the
  // refill, but it must survive the reset.
  EXPECT_EQ(report.lostFilters, 4u);
  EXPECT_EQ(report.restoredFilters, 4u);
  EXPECT_EQ(state->CountCalls(FakeCall::kCloseSession), 1u) << "closed, never retried on the dead session";
  EXPECT_EQ(state->sessions.size(), 2u);
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(state->BlockedLayers(u"2001:db8::1"), 2);
  ExpectHolds(engine, *state, 2, 1);
}

TEST_F(FilterEngineTest, AHalfPairIsCompletedByEveryHealUntilBothFiltersExist) {
  engine.Open();
  state->failAddOnLayer = platform::kLayerAleAuthRecvAcceptV4;
  // The counter runs on over the engine's life, so the test compares with its earlier value
  // instead of expecting a fixed number.
  const std::uint64_t failedBefore = engine.FailedChanges();
  engine.AddBlockFilters(std::vector<std::u16string>{u"203.0.113.7"});
  EXPECT_GT(engine.FailedChanges(), failedBefore) << "a failed add is a change the system did not take";
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 1);
  EXPECT_EQ(engine.ActiveFilterCount(), 1);

  HealReport report = engine.Heal(false);  // the add still fails
  EXPECT_EQ(report.restoredFilters, 0u);
  // Nothing was lost here, since the filter never existed. The gap is reported as missing and
  // stays due for the next call.
  EXPECT_EQ(report.missingFilters, 1u);
  state->failAddOnLayer.reset();
  report = engine.Heal(false);
  EXPECT_EQ(report.restoredFilters, 1u);
  EXPECT_EQ(report.missingFilters, 0u);
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 2);
  const std::size_t adds = state->CountCalls(FakeCall::kAddFilter);
  engine.Heal(false);
  EXPECT_EQ(state->CountCalls(FakeCall::kAddFilter), adds) << "a whole pair needs nothing";
}

TEST_F(FilterEngineTest, AHealWhoseCommitFailsAddsNothingAndDropsAnAddressLeftWithoutFilters) {
  engine.Open();
  engine.AddBlockFilters(std::vector<std::u16string>{u"203.0.113.7", u"203.0.113.8"});
  state->LoseFilters(state->HeldIdsFor(u"203.0.113.7"), true);
  state->failCommitAt = state->commits + 1;
  const HealReport report = engine.Heal(false);
  EXPECT_EQ(report.restoredFilters, 0u);
  EXPECT_EQ(report.missingFilters, 2u);
  EXPECT_EQ(engine.ActiveFilterCount(), 1) << "the table holds no address without a filter";
  ExpectTableMatchesEngine(engine, *state);
}

TEST_F(FilterEngineTest, AnIpv4MappedTextIsBlockedAsTheIpv4Address) {
  engine.Open();
  EXPECT_EQ(engine.AddBlockFilter(u"::ffff:203.0.113.7"), u"");
  // The same kind of address in hexadecimal and upper case: cb00 and 7108 are the bytes 203, 0,
  // 113 and 8. What counts is the parsed address, not a dotted ending.
  EXPECT_EQ(engine.AddBlockFilter(u"::FFFF:cb00:7108"), u"");
  ASSERT_EQ(state->held.size(), 4u);
  for (const auto& [id, filter] : state->held) {
    EXPECT_TRUE(filter.layerKey == platform::kLayerAleAuthConnectV4 ||
                filter.layerKey == platform::kLayerAleAuthRecvAcceptV4);
    EXPECT_EQ(filter.condition.valueType, platform::kValueV4AddrMask);
    EXPECT_EQ(filter.condition.v4Mask, 0xFFFFFFFFu);
  }
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.8"), 2);
  EXPECT_EQ(engine.ActiveFilterCount(), 2);
  // The entry keeps the text as it was given, so the mapped text is also what removes the IPv4
  // filters.
  engine.RemoveBlockFilter(u"::ffff:203.0.113.7");
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 0);
  // Other IPv6 forms that carry an IPv4 address are IPv6 addresses.
  EXPECT_EQ(engine.AddBlockFilter(u"64:ff9b::203.0.113.9"), u"");
  EXPECT_EQ(state->BlockedLayers(u"64:ff9b::203.0.113.9"), 2);
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.9"), 0);
}

TEST_F(FilterEngineTest, TheWayHomeIsNeverBlocked) {
  engine.Open();
  engine.SetNeverBlocked({"192.0.2.10", "2001:db8::53", "not an address"});
  const std::vector<std::u16string> list{
      u"127.0.0.1",         u"127.8.9.10",     u"::1",         u"0.0.0.0",   u"::", u"::ffff:127.0.0.1", u"192.0.2.10",
      u"::ffff:192.0.2.10", u"2001:DB8:0::53", u"203.0.113.7", u"128.0.0.1", u"::2"};
  const auto rejected = engine.AddBlockFilters(list);
  EXPECT_EQ(rejected.size(), 9u);
  EXPECT_EQ(engine.ActiveFilterCount(), 3);  // 203.0.113.7, 128.0.0.1, ::2
  EXPECT_EQ(engine.RejectedTextCount(), 9) << "never-blocked texts count as rejected";
  EXPECT_EQ(state->held.size(), 6u);
  EXPECT_EQ(state->BlockedLayers(u"127.0.0.1"), 0);
  EXPECT_EQ(state->BlockedLayers(u"192.0.2.10"), 0);

  // A held address that joins the list is taken away and counted as
  // rejected from then on.
  engine.SetNeverBlocked({"192.0.2.10", "2001:db8::53", "203.0.113.7"});
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 0);
  ExpectHolds(engine, *state, 2, 10);
}

TEST_F(FilterEngineTest, ALongRejectedTextIsKeptByABoundedKey) {
  engine.Open();
  const std::string junk(4 << 20, 'x');
  std::string other = junk;
  // The two texts of 4 MiB differ in their last character alone, so a key made from the head and
  // the length would merge them. The key has to depend on the whole text.
  other.back() = 'y';  // the same head, the same length
  const std::vector<std::string_view> list{junk, other, junk};
  const auto rejected = engine.AddBlockFilters(ByteTexts(list));
  // Each listed text is reported, the repeated one too, but cut to a fixed length; the count below
  // is of distinct texts.
  ASSERT_EQ(rejected.size(), 3u);
  for (const auto& text : rejected) EXPECT_EQ(text.size(), FilterEngine::kReportedTextUnits);
  EXPECT_EQ(engine.RejectedTextCount(), 2) << "two distinct texts";
  const std::vector<std::string_view> removal{other};
  engine.RemoveBlockFilters(ByteTexts(removal));
  EXPECT_EQ(engine.RejectedTextCount(), 1);
  // A short text that looks like a key is a text of its own.
  engine.AddBlockFilter(std::u16string(FilterEngine::kReportedTextUnits, u'x'));
  // The short text equals what was reported for the long one, yet it counts separately: one long
  // text is left and this one joins it.
  EXPECT_EQ(engine.RejectedTextCount(), 2);
}

TEST_F(FilterEngineTest, TheGenerationFollowsTheHeldTexts) {
  engine.Open();
  const auto g0 = engine.Generation();
  engine.AddBlockFilters(std::vector<std::u16string>{u"203.0.113.7", u"2001:db8::1"});
  const auto g1 = engine.Generation();
  EXPECT_NE(g1, g0);
  engine.AddBlockFilters(std::vector<std::u16string>{u"203.0.113.7", u"bad"});
  // A held text and a rejected one leave the set of held addresses as it was, so a reader can
  // compare generations to see whether the held texts need reading again.
  EXPECT_EQ(engine.Generation(), g1) << "nothing held changed";
  std::string held = engine.HeldTexts();
  // Either order passes, because the order of the held texts is not promised to follow the list.
  EXPECT_TRUE(held == "203.0.113.7,2001:db8::1" || held == "2001:db8::1,203.0.113.7") << held;
  state->failEveryCommit = true;
  engine.AddBlockFilters(std::vector<std::u16string>{u"203.0.113.9"});
  // An add that was undone must not show among the held texts, or a reader would take the address
  // for blocked.
  EXPECT_EQ(engine.HeldTexts().find("203.0.113.9"), std::string::npos);
}

}  // namespace
}  // namespace tarnwall
