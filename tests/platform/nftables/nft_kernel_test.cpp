// FilterEngine on the kernel's nftables, inside two private network
// namespaces joined by a veth pair:
//
//   [A: this test, the engine]  va 10.200.0.1 fd00:200::1
//        |
//   [B: the peer]               vb 10.200.0.2 .3  fd00:200::2 ::3
//
// main() makes the namespaces and runs the tests again inside A, so the host's
// own ruleset is never touched. Without the rights to make a namespace every
// test is skipped with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter/FilterEngine.h"
#include "platform/PacketFilter.h"
#include "platform/linux/nftables/NftPacketFilter.h"
#include "tests/support/BlockRecords.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SkipReport.h"

namespace {

std::string gSkipReason;
std::string gPeer;     // name of namespace B
std::string gScratch;  // directory for the holder's files

int Quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// One echo request with a one-second wait; true when the reply came.
bool PingFromA(const std::string& to) { return Quiet("ping -n -c1 -W1 " + to) == 0; }
bool PingFromB(const std::string& from, const std::string& to) {
  return Quiet("ip netns exec " + gPeer + " ping -n -c1 -W1 -I " + from + " " + to) == 0;
}
// Echo requests that reached B (the InEchos counter of B's ICMP statistics).
long PeerEchoRequests() {
  std::istringstream snmp(Output("ip netns exec " + gPeer + " cat /proc/net/snmp"));
  std::string header, values, line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Icmp:", 0) != 0) continue;
    if (header.empty())
      header = line;
    else
      values = line;
  }
  std::istringstream names(header), numbers(values);
  std::string name, number;
  while (names >> name && numbers >> number) {
    if (name == "InEchos") return std::atol(number.c_str());
  }
  return -1;
}
bool TableExists() { return Quiet("nft list table inet tarnwall") == 0; }

// A block filter on outbound connections to the one IPv4 address `v4` (host
// order), in `sublayer`.
tarnwall::platform::FilterRecord V4Block(const tarnwall::platform::Guid& sublayer, std::uint32_t v4) {
  return tarnwall::test::BlockV4(tarnwall::platform::kLayerAleAuthConnectV4, sublayer, v4);
}

using tarnwall::test::Eventually;

class NftKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gSkipReason.empty()) GTEST_SKIP() << gSkipReason;
    ASSERT_FALSE(TableExists()) << "a table is left from an earlier test";
  }
};

TEST_F(NftKernelTest, BlockedAddressesAreDroppedBothWaysUntilRemoved) {
  tarnwall::FilterEngine engine;
  engine.Open();
  ASSERT_TRUE(TableExists());
  EXPECT_TRUE(engine.AddBlockFilters({u"10.200.0.2", u"fd00:200::2", u"fd00:200::0002", u"FD00:200::2"}).empty());
  EXPECT_EQ(engine.ActiveFilterCount(), 4);
  // One set per family, looked up by both directions' rules.
  EXPECT_NE(Output("nft list set inet tarnwall blocked4").find("10.200.0.2"), std::string::npos);
  EXPECT_NE(Output("nft list set inet tarnwall blocked6").find("fd00:200::2"), std::string::npos);

  const long before = PeerEchoRequests();
  ASSERT_GE(before, 0);
  EXPECT_FALSE(PingFromA("10.200.0.2"));
  EXPECT_EQ(PeerEchoRequests(), before) << "outbound packets must not leave A";
  EXPECT_FALSE(PingFromB("10.200.0.2", "10.200.0.1"));
  EXPECT_FALSE(PingFromA("fd00:200::2"));
  EXPECT_FALSE(PingFromB("fd00:200::2", "fd00:200::1"));
  // Other addresses of the same peer pass.
  EXPECT_TRUE(PingFromA("10.200.0.3"));
  EXPECT_TRUE(PingFromB("10.200.0.3", "10.200.0.1"));
  EXPECT_TRUE(PingFromA("fd00:200::3"));
  EXPECT_TRUE(PingFromB("fd00:200::3", "fd00:200::1"));

  // Three texts on one element: removing one, then another (the one that
  // differs only in case), keeps the last one's block.
  engine.RemoveBlockFilters({u"fd00:200::0002"});
  EXPECT_FALSE(PingFromA("fd00:200::2"));
  EXPECT_FALSE(PingFromB("fd00:200::2", "fd00:200::1"));
  engine.RemoveBlockFilters({u"FD00:200::2"});
  EXPECT_FALSE(PingFromA("fd00:200::2"));
  EXPECT_FALSE(PingFromB("fd00:200::2", "fd00:200::1"));

  engine.RemoveBlockFilters({u"10.200.0.2", u"fd00:200::2"});
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
  EXPECT_TRUE(PingFromA("10.200.0.2"));
  EXPECT_GT(PeerEchoRequests(), before);
  EXPECT_TRUE(PingFromB("10.200.0.2", "10.200.0.1"));
  EXPECT_TRUE(PingFromA("fd00:200::2"));
  EXPECT_TRUE(PingFromB("fd00:200::2", "fd00:200::1"));

  engine.Close();
  EXPECT_TRUE(Eventually([] { return !TableExists(); })) << "the table goes with the session";
}

TEST_F(NftKernelTest, ResetStartsAnEmptyTableAndASecondSessionIsRefused) {
  tarnwall::FilterEngine engine;
  engine.Open();
  engine.AddBlockFilters({u"10.200.0.2"});
  engine.Reset();
  EXPECT_EQ(engine.ActiveFilterCount(), 0);
  EXPECT_TRUE(PingFromA("10.200.0.2"));
  engine.AddBlockFilters({u"10.200.0.2"});
  EXPECT_FALSE(PingFromA("10.200.0.2"));

  // The table belongs to the first session's socket.
  tarnwall::FilterEngine second;
  EXPECT_THROW(second.Open(), std::runtime_error);
  EXPECT_FALSE(PingFromA("10.200.0.2"));
}

// A restart that comes while the old session's table is still going: the
// open waits a moment for the name instead of failing.
TEST_F(NftKernelTest, AnOpenWaitsBrieflyForATableThatIsGoing) {
  auto first = std::make_unique<tarnwall::FilterEngine>();
  first->Open();
  first->AddBlockFilters({u"10.200.0.2"});
  std::thread closer([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.reset();
  });
  tarnwall::FilterEngine second;
  EXPECT_NO_THROW(second.Open()) << "the name was free within the open's wait";
  closer.join();
  EXPECT_TRUE(second.IsOpen());
  second.AddBlockFilters({u"10.200.0.2"});
  EXPECT_FALSE(PingFromA("10.200.0.2"));
}

TEST_F(NftKernelTest, KillingTheHolderRemovesItsTable) {
  const std::string ready = gScratch + "/ready";
  const std::string pid = gScratch + "/pid";
  const std::string childPid = gScratch + "/child";
  std::filesystem::remove(ready);
  // The holder also starts a program that outlives it: the session's socket
  // must not pass to it, or the table would stay.
  ASSERT_EQ(
      std::system(
          (std::string(TARNWALL_SESSION_HOLDER) + " " + childPid + " >" + ready + " 2>&1 & echo $! >" + pid).c_str()),
      0);
  const bool started = Eventually([&] {
    std::ifstream in(ready);
    std::string line;
    return std::getline(in, line) && line == "ready";
  });
  std::ifstream pidFile(pid);
  long holder = 0;
  pidFile >> holder;
  ASSERT_GT(holder, 0);
  if (!started) Quiet("kill -9 " + std::to_string(holder));
  ASSERT_TRUE(started) << Output("cat " + ready);
  EXPECT_TRUE(TableExists());
  EXPECT_FALSE(PingFromA("10.200.0.2"));

  ASSERT_EQ(Quiet("kill -9 " + std::to_string(holder)), 0);
  EXPECT_TRUE(Eventually([] { return !TableExists(); })) << "the kernel keeps the table of a dead session";
  EXPECT_TRUE(PingFromA("10.200.0.2"));
  EXPECT_EQ(Quiet("kill $(cat " + childPid + ")"), 0) << "the holder's child should still run";
}

bool SetHolds(const char* set, const std::string& address) {
  return Output(std::string("nft list set inet tarnwall ") + set).find(address) != std::string::npos;
}

// The backend itself: a transaction is one netlink batch, all or nothing, and
// an element stays while any filter on it is left.
TEST_F(NftKernelTest, BackendTransactionsAreAllOrNothingAndCountReferences) {
  using namespace tarnwall::platform;
  auto filter = MakeSystemPacketFilter();
  ASSERT_EQ(filter->OpenSession({kNullGuid, kSessionFlagDynamic, kInfinite}), kSuccess);
  const Guid provider{1, 2, 3, {4}};
  const Guid sublayer{5, 6, 7, {8}};
  ASSERT_EQ(filter->AddProvider({provider, u"p", 0}), kSuccess);
  ASSERT_EQ(filter->AddSublayer({sublayer, u"s", 0, provider, 0}), kSuccess);

  FilterRecord record = V4Block(sublayer, 0x0AC80002);
  std::uint64_t a = 0, b = 0, c = 0, d = 0;

  ASSERT_EQ(filter->BeginTransaction(), kSuccess);
  ASSERT_EQ(filter->AddFilter(record, a), kSuccess);
  EXPECT_FALSE(SetHolds("blocked4", "10.200.0.2")) << "nothing before the commit";
  ASSERT_EQ(filter->AbortTransaction(), kSuccess);
  EXPECT_FALSE(SetHolds("blocked4", "10.200.0.2"));
  EXPECT_EQ(filter->DeleteFilterById(a), kFwpFilterNotFound) << "an aborted add leaves no filter";

  // One address's pair: a filter on each layer, both on the family's element.
  ASSERT_EQ(filter->BeginTransaction(), kSuccess);
  ASSERT_EQ(filter->AddFilter(record, a), kSuccess);
  record.layerKey = kLayerAleAuthRecvAcceptV4;
  ASSERT_EQ(filter->AddFilter(record, b), kSuccess);
  ASSERT_EQ(filter->CommitTransaction(), kSuccess);
  EXPECT_NE(a, b);
  EXPECT_TRUE(SetHolds("blocked4", "10.200.0.2"));
  EXPECT_FALSE(PingFromA("10.200.0.2"));
  EXPECT_FALSE(PingFromB("10.200.0.2", "10.200.0.1"));

  // Either filter alone keeps the address blocked both ways.
  ASSERT_EQ(filter->DeleteFilterById(a), kSuccess);  // outside a transaction: at once
  EXPECT_TRUE(SetHolds("blocked4", "10.200.0.2"));
  EXPECT_FALSE(PingFromA("10.200.0.2"));
  EXPECT_FALSE(PingFromB("10.200.0.2", "10.200.0.1"));

  // The last filter deleted and another added within one batch: the element
  // stays. An element added and deleted within one batch never shows.
  record.layerKey = kLayerAleAuthConnectV4;
  ASSERT_EQ(filter->BeginTransaction(), kSuccess);
  ASSERT_EQ(filter->DeleteFilterById(b), kSuccess);
  ASSERT_EQ(filter->AddFilter(record, c), kSuccess);
  record.condition.v4Addr = 0x0AC80003;
  ASSERT_EQ(filter->AddFilter(record, d), kSuccess);
  ASSERT_EQ(filter->DeleteFilterById(d), kSuccess);
  record.condition.v4Addr = 0x0AC80002;
  ASSERT_EQ(filter->CommitTransaction(), kSuccess);
  EXPECT_TRUE(SetHolds("blocked4", "10.200.0.2"));
  EXPECT_FALSE(SetHolds("blocked4", "10.200.0.3"));
  EXPECT_TRUE(PingFromA("10.200.0.3"));
  EXPECT_EQ(filter->DeleteFilterById(a), kFwpFilterNotFound);
  EXPECT_EQ(filter->DeleteFilterById(d), kFwpFilterNotFound);

  // An aborted deletion keeps the filter under its id.
  ASSERT_EQ(filter->BeginTransaction(), kSuccess);
  ASSERT_EQ(filter->DeleteFilterById(c), kSuccess);
  ASSERT_EQ(filter->AbortTransaction(), kSuccess);
  EXPECT_TRUE(SetHolds("blocked4", "10.200.0.2"));
  ASSERT_EQ(filter->DeleteFilterById(c), kSuccess);
  EXPECT_FALSE(SetHolds("blocked4", "10.200.0.2"));
  EXPECT_TRUE(PingFromA("10.200.0.2"));
  EXPECT_TRUE(PingFromB("10.200.0.2", "10.200.0.1"));

  // Records the sets cannot express are refused, not widened.
  record.condition.v4Mask = 0xFFFFFF00;
  EXPECT_NE(filter->AddFilter(record, a), kSuccess);
  record.condition.v4Mask = 0xFFFFFFFF;
  record.subLayerKey = provider;
  EXPECT_EQ(filter->AddFilter(record, a), kFwpSublayerNotFound);
  EXPECT_EQ(filter->CommitTransaction(), kFwpNoTxnInProgress);

  EXPECT_EQ(filter->CloseSession(), kSuccess);
  EXPECT_TRUE(Eventually([] { return !TableExists(); }));
}

// IPv6 through the backend: an add aborted and then made again ends in the
// kernel's set; a record for a prefix rather than one address is refused,
// since the set holds whole addresses and must not block a wider range.
TEST_F(NftKernelTest, BackendIpv6AddsAfterAnAbortAndRefusesPrefixes) {
  using namespace tarnwall::platform;
  auto filter = MakeSystemPacketFilter();
  ASSERT_EQ(filter->OpenSession({kNullGuid, kSessionFlagDynamic, kInfinite}), kSuccess);
  const Guid sublayer{5, 6, 7, {8}};
  ASSERT_EQ(filter->AddSublayer({sublayer, u"s", 0, kNullGuid, 0}), kSuccess);
  // fd00:200::2, B's address.
  FilterRecord record = tarnwall::test::BlockV6(kLayerAleAuthConnectV6, sublayer,
                                                {0xfd, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  std::uint64_t id = 0;

  ASSERT_EQ(filter->BeginTransaction(), kSuccess);
  ASSERT_EQ(filter->AddFilter(record, id), kSuccess);
  ASSERT_EQ(filter->AbortTransaction(), kSuccess);
  EXPECT_FALSE(SetHolds("blocked6", "fd00:200::2"));
  EXPECT_TRUE(PingFromA("fd00:200::2"));

  ASSERT_EQ(filter->BeginTransaction(), kSuccess);
  ASSERT_EQ(filter->AddFilter(record, id), kSuccess);
  ASSERT_EQ(filter->CommitTransaction(), kSuccess);
  EXPECT_TRUE(SetHolds("blocked6", "fd00:200::2")) << "the add made again after the abort";
  EXPECT_FALSE(PingFromA("fd00:200::2"));

  for (std::uint8_t prefix : {std::uint8_t{127}, std::uint8_t{64}, std::uint8_t{0}}) {
    record.condition.v6Addr[15] = 3;  // fd00:200::3, not blocked so far
    record.condition.v6PrefixLength = prefix;
    std::uint64_t refused = 0;
    EXPECT_NE(filter->AddFilter(record, refused), kSuccess) << "/" << int{prefix};
  }
  EXPECT_FALSE(SetHolds("blocked6", "fd00:200::3"));
  EXPECT_TRUE(PingFromA("fd00:200::3"));

  EXPECT_EQ(filter->DeleteFilterById(id), kSuccess);
  EXPECT_FALSE(SetHolds("blocked6", "fd00:200::2"));
  EXPECT_EQ(filter->CloseSession(), kSuccess);
  EXPECT_TRUE(Eventually([] { return !TableExists(); }));
}

// Elements of one of the session's sets in the kernel.
std::size_t SetSize(const char* set) {
  const std::string listing = Output(std::string("nft list set inet tarnwall ") + set);
  const auto open = listing.find("elements = {");
  if (open == std::string::npos) return 0;
  const auto close = listing.find('}', open);
  return 1 + static_cast<std::size_t>(std::count(listing.begin() + open, listing.begin() + close, ','));
}

// Lists longer than one message's element list (4095 IPv4, 2340 IPv6), and
// batches that switch between adding and deleting elements many times.
TEST_F(NftKernelTest, LargeAndMixedBatchesReachTheKernelWhole) {
  std::vector<std::u16string> v4, v6, all;
  for (int i = 0; i < 9000; ++i) {
    const std::string text = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    v4.emplace_back(text.begin(), text.end());
  }
  for (int i = 0; i < 3000; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "2001:db8::%x", i + 1);
    v6.emplace_back(text, text + std::strlen(text));
  }
  all = v4;
  all.insert(all.end(), v6.begin(), v6.end());
  tarnwall::FilterEngine engine;
  engine.Open();
  EXPECT_TRUE(engine.AddBlockFilters(all).empty());
  EXPECT_EQ(SetSize("blocked4"), 9000u);
  EXPECT_EQ(SetSize("blocked6"), 3000u);

  // Every other address leaves while as many new ones come, one at a time
  // within one transaction.
  using namespace tarnwall::platform;
  auto filter = MakeSystemPacketFilter();
  engine.Close();
  ASSERT_TRUE(Eventually([] { return !TableExists(); }));
  ASSERT_EQ(filter->OpenSession({kNullGuid, kSessionFlagDynamic, kInfinite}), kSuccess);
  const Guid sublayer{5, 6, 7, {8}};
  ASSERT_EQ(filter->AddSublayer({sublayer, u"s", 0, kNullGuid, 0}), kSuccess);
  FilterRecord record = V4Block(sublayer, 0);
  std::vector<std::uint64_t> ids(10000);
  ASSERT_EQ(filter->BeginTransaction(), kSuccess);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    record.condition.v4Addr = 0x0A020000 + i;
    ASSERT_EQ(filter->AddFilter(record, ids[i]), kSuccess);
  }
  ASSERT_EQ(filter->CommitTransaction(), kSuccess);
  ASSERT_EQ(filter->BeginTransaction(), kSuccess);
  for (std::uint32_t i = 0; i < 5000; i += 2) {
    ASSERT_EQ(filter->DeleteFilterById(ids[i]), kSuccess);
    record.condition.v4Addr = 0x0A030000 + i;
    ASSERT_EQ(filter->AddFilter(record, ids[5000 + i]), kSuccess);
  }
  ASSERT_EQ(filter->CommitTransaction(), kSuccess);
  EXPECT_EQ(SetSize("blocked4"), 5000u);
  EXPECT_FALSE(SetHolds("blocked4", "10.2.0.0"));
  EXPECT_TRUE(SetHolds("blocked4", "10.2.0.1"));
  EXPECT_TRUE(SetHolds("blocked4", "10.3.0.0"));
  EXPECT_EQ(filter->CloseSession(), kSuccess);
  EXPECT_TRUE(Eventually([] { return !TableExists(); }));
}

// A batch of five element messages whose first, third or last the kernel
// itself refuses (it names a set that does not exist): the commit fails
// with the kernel's code, nothing of the batch is applied, the backend's
// ids and counts are as before (the thorough check finds the sets exactly
// as the bookkeeping says), and the same changes then commit whole.
TEST_F(NftKernelTest, ABatchWhoseMiddleMessageTheKernelRefusesChangesNothing) {
  using namespace tarnwall::platform;
  const Guid sublayer{5, 6, 7, {8}};
  FilterRecord v4 = V4Block(sublayer, 0);
  // 2001:db8::<i>
  FilterRecord v6 = tarnwall::test::BlockV6(kLayerAleAuthConnectV6, sublayer, {0x20, 0x01, 0x0d, 0xb8});
  const auto v6At = [&v6](std::uint32_t i) {
    v6.condition.v6Addr[13] = static_cast<std::uint8_t>(i >> 16);
    v6.condition.v6Addr[14] = static_cast<std::uint8_t>(i >> 8);
    v6.condition.v6Addr[15] = static_cast<std::uint8_t>(i);
    return v6;
  };
  // 100 IPv4 (10.4.0.0 on) and 10 IPv6 (2001:db8::1 on) held; the batch
  // deletes ten of the IPv4 filters (message 1), adds 5000 IPv4 addresses
  // (10.5.0.0 on: messages 2 and 3, 4095 and 905) and 3000 IPv6 ones
  // (2001:db8::1:0 on: messages 4 and 5, 2340 and 660).
  const auto change = [&](NftPacketFilter& filter, const std::vector<std::uint64_t>& held,
                          std::vector<std::uint64_t>& added) {
    added.assign(8000, 0);
    for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(filter.DeleteFilterById(held[i]), kSuccess);
    for (std::uint32_t i = 0; i < 5000; ++i) {
      v4.condition.v4Addr = 0x0A050000 + i;
      ASSERT_EQ(filter.AddFilter(v4, added[i]), kSuccess);
    }
    for (std::uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(filter.AddFilter(v6At(0x10000 + i), added[5000 + i]), kSuccess);
  };
  for (const std::size_t refused : {std::size_t{1}, std::size_t{3}, std::size_t{5}}) {
    SCOPED_TRACE("message " + std::to_string(refused) + " of 5 refused");
    NftPacketFilter filter;
    ASSERT_EQ(filter.OpenSession({kNullGuid, kSessionFlagDynamic, kInfinite}), kSuccess);
    ASSERT_EQ(filter.AddSublayer({sublayer, u"s", 0, kNullGuid, 0}), kSuccess);
    std::vector<std::uint64_t> held(110), added;
    ASSERT_EQ(filter.BeginTransaction(), kSuccess);
    for (std::uint32_t i = 0; i < 100; ++i) {
      v4.condition.v4Addr = 0x0A040000 + i;
      ASSERT_EQ(filter.AddFilter(v4, held[i]), kSuccess);
    }
    for (std::uint32_t i = 0; i < 10; ++i) ASSERT_EQ(filter.AddFilter(v6At(i + 1), held[100 + i]), kSuccess);
    ASSERT_EQ(filter.CommitTransaction(), kSuccess);
    const std::size_t capacity4 = filter.SetCapacity(false);

    ASSERT_EQ(filter.BeginTransaction(), kSuccess);
    ASSERT_NO_FATAL_FAILURE(change(filter, held, added));
    filter.SpoilElementMessage(refused);
    EXPECT_EQ(filter.CommitTransaction(), kFwpNotFound);
    EXPECT_EQ(SetSize("blocked4"), 100u);
    EXPECT_EQ(SetSize("blocked6"), 10u);
    EXPECT_TRUE(SetHolds("blocked4", "10.4.0.0")) << "a deletion of the refused batch was applied";
    EXPECT_FALSE(SetHolds("blocked4", "10.5.16.0")) << "an addition of the refused batch was applied";
    EXPECT_FALSE(SetHolds("blocked6", "2001:db8::1:bb7"));
    EXPECT_EQ(filter.SetCapacity(false), capacity4);
    std::vector<std::uint64_t> lost;
    EXPECT_EQ(filter.CheckFilters(true, lost), kSuccess);
    EXPECT_TRUE(lost.empty()) << lost.size() << " filters lost: the bookkeeping and the kernel disagree";
    EXPECT_EQ(filter.DeleteFilterById(added[0]), kFwpFilterNotFound) << "an add of the refused batch kept its id";
    EXPECT_EQ(filter.DeleteFilterById(added[7999]), kFwpFilterNotFound);

    // The hook is used up: the same changes commit whole.
    ASSERT_EQ(filter.BeginTransaction(), kSuccess);
    ASSERT_NO_FATAL_FAILURE(change(filter, held, added));
    EXPECT_EQ(filter.CommitTransaction(), kSuccess);
    EXPECT_EQ(SetSize("blocked4"), 5090u);
    EXPECT_EQ(SetSize("blocked6"), 3010u);
    EXPECT_FALSE(SetHolds("blocked4", "10.4.0.0"));
    EXPECT_TRUE(SetHolds("blocked4", "10.5.16.0"));
    EXPECT_TRUE(SetHolds("blocked6", "2001:db8::1:bb7"));
    EXPECT_EQ(filter.CheckFilters(true, lost), kSuccess);
    EXPECT_TRUE(lost.empty());
    EXPECT_EQ(filter.DeleteFilterById(held[0]), kFwpFilterNotFound) << "deleted by the batch that was applied";
    EXPECT_EQ(filter.DeleteFilterById(added[7999]), kSuccess);
    EXPECT_EQ(filter.CloseSession(), kSuccess);
    ASSERT_TRUE(Eventually([] { return !TableExists(); }));
  }
}

// The engine over a backend whose commit the kernel refuses in a later
// message: the engine's undo leaves its table as the kernel is, counts the
// failed transaction and adds the rest of the list in the next call.
TEST_F(NftKernelTest, TheEngineUndoesABatchTheKernelRefusedInPart) {
  std::vector<std::u16string> first, second;
  for (int i = 0; i < 100; ++i) {
    const std::string text = "10.6.0." + std::to_string(i);
    first.emplace_back(text.begin(), text.end());
  }
  for (int i = 0; i < 9000; ++i) {
    const std::string text = "10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    second.emplace_back(text.begin(), text.end());
  }
  auto owned = std::make_unique<tarnwall::platform::NftPacketFilter>();
  tarnwall::platform::NftPacketFilter& backend = *owned;
  tarnwall::FilterEngine engine(std::move(owned));
  engine.Open();
  ASSERT_TRUE(engine.AddBlockFilters(first).empty());
  const std::uint64_t failedBefore = engine.FailedTransactions();

  // The first transaction of 5000 addresses has two element messages.
  backend.SpoilElementMessage(2);
  EXPECT_TRUE(engine.AddBlockFilters(second).empty());
  EXPECT_EQ(engine.FailedTransactions(), failedBefore + 1);
  EXPECT_EQ(engine.ActiveFilterCount(), 100);
  EXPECT_EQ(SetSize("blocked4"), 100u);
  EXPECT_FALSE(SetHolds("blocked4", "10.7.0.0"));
  const tarnwall::HealReport healed = engine.Heal(true);
  EXPECT_FALSE(healed.AnythingLost()) << "the engine's table and the kernel disagree";
  EXPECT_EQ(healed.missingFilters, 0u);

  EXPECT_TRUE(engine.AddBlockFilters(second).empty());
  EXPECT_EQ(engine.FailedTransactions(), failedBefore + 1);
  EXPECT_EQ(engine.ActiveFilterCount(), 9100);
  EXPECT_EQ(SetSize("blocked4"), 9100u);
  engine.Close();
  EXPECT_TRUE(Eventually([] { return !TableExists(); }));
}

// A memory group that runs out of room while a list is added: the commit
// that would pass the reserve is refused as lack of memory before it reaches
// the kernel, what was committed stays blocked, and nothing else changes
// (no set is replaced either: its fill is refused the same way).
TEST_F(NftKernelTest, ACommitBeyondTheMemoryGroupsRoomIsRefusedAndHeldStays) {
  using tarnwall::platform::MemoryHeadroom;
  using tarnwall::platform::NftPacketFilter;
  std::vector<std::u16string> list;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = "10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    list.emplace_back(text.begin(), text.end());
  }
  auto owned = std::make_unique<NftPacketFilter>();
  NftPacketFilter& backend = *owned;
  // A 512 MiB group whose room shrinks by the charge of what the kernel's
  // set holds.
  const std::uint64_t limit = std::uint64_t{512} << 20;
  const std::uint64_t start = limit / 4 + 6000 * NftPacketFilter::kElementCharge;
  backend.SetMemoryRoomSource([&]() -> std::optional<MemoryHeadroom> {
    const std::uint64_t used = SetSize("blocked4") * NftPacketFilter::kElementCharge;
    return MemoryHeadroom{start > used ? start - used : 0, limit};
  });
  tarnwall::FilterEngine engine(std::move(owned));
  engine.Open();
  (void)engine.TakeFaults();
  engine.AddBlockFilters(list);
  const auto held = static_cast<std::size_t>(engine.ActiveFilterCount());
  EXPECT_GT(held, 0u) << "the first batches fit";
  EXPECT_LT(held, 6000u) << "a batch past the reserve was committed";
  EXPECT_EQ(SetSize("blocked4"), held);
  EXPECT_TRUE(SetHolds("blocked4", "10.8.0.0"));
  EXPECT_FALSE(SetHolds("blocked4", "10.8.78.31"));
  const std::vector<tarnwall::FilterFault> faults = engine.TakeFaults();
  EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [](const tarnwall::FilterFault& f) {
    return f.code == tarnwall::platform::kNotEnoughMemory;
  })) << "the refusal is no memory refusal";
  EXPECT_FALSE(engine.Heal(true).AnythingLost()) << "the engine's table and the kernel disagree";

  // Room again: the rest of the list goes in.
  backend.SetMemoryRoomSource(nullptr);
  engine.AddBlockFilters(list);
  EXPECT_EQ(engine.ActiveFilterCount(), 20000);
  EXPECT_EQ(SetSize("blocked4"), 20000u);
}

// Makes namespaces A and B, joined by veth; false with the reason on failure.
bool MakeNamespaces(const std::string& a, const std::string& b, std::string& reason) {
  const std::string commands[] = {
      "ip netns add " + a,
      "ip netns add " + b,
      "ip -n " + a + " link add va type veth peer name vb netns " + b,
      "ip -n " + a + " link set lo up",
      "ip -n " + b + " link set lo up",
      "ip -n " + a + " addr add 10.200.0.1/24 dev va",
      "ip -n " + a + " addr add fd00:200::1/64 dev va nodad",
      "ip -n " + b + " addr add 10.200.0.2/24 dev vb",
      "ip -n " + b + " addr add 10.200.0.3/24 dev vb",
      "ip -n " + b + " addr add fd00:200::2/64 dev vb nodad",
      "ip -n " + b + " addr add fd00:200::3/64 dev vb nodad",
      "ip -n " + a + " link set va up",
      "ip -n " + b + " link set vb up",
  };
  for (const std::string& command : commands) {
    if (Quiet(command) != 0) {
      reason = "cannot make the private network namespaces (needs root and iproute2): '" + command + "' failed";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The run inside the namespace gets the same options (--gtest_filter...).
  std::string options;
  for (int i = 1; i < argc; ++i) options += std::string(" '") + argv[i] + "'";
  ::testing::InitGoogleTest(&argc, argv);
  if (argc >= 4 && std::string(argv[1]) == "--inside") {
    gPeer = argv[2];
    gScratch = argv[3];
    return tarnwall::test::RunAllTestsReportingSkips();
  }

  std::random_device random;
  const std::string suffix = std::to_string(random() % 1000000);
  const std::string a = "twfa" + suffix;
  const std::string b = "twfb" + suffix;
  const std::string scratch = (std::filesystem::temp_directory_path() / ("tw-filter-" + suffix)).string();
  std::string reason;
  int rc;
  if (!MakeNamespaces(a, b, reason)) {
    gSkipReason = reason;
    std::fprintf(stderr, "SKIP: %s\n", reason.c_str());
    rc = tarnwall::test::RunAllTestsReportingSkips();
  } else {
    std::filesystem::create_directories(scratch);
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const auto inside = tarnwall::test::RunCommand("ip netns exec " + a + " " + self + " --inside " + b + " " +
                                                   scratch + options + " 2>&1");
    std::fputs(inside.text.c_str(), stdout);
    // The run inside reports its own skips; anything else is a failure.
    rc = inside.status == 0 || inside.status == tarnwall::test::kSkipExitCode ? inside.status : 1;
    std::filesystem::remove_all(scratch);
  }
  Quiet("ip netns del " + a);
  Quiet("ip netns del " + b);
  return rc;
}
