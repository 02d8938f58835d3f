// The nftables backend's loss checks on the kernel, in a private network
// namespace (NETNS): what another process does to the session's table with a
// duplicate of its socket (tests/platform/nftables/nft_intruder.cpp), and what
// CheckFilters makes of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/PacketFilter.h"
#include "platform/linux/nftables/NftPacketFilter.h"
#include "tests/support/BlockRecords.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"

namespace {

using namespace tarnwall::platform;
using tarnwall::test::Eventually;  // until the kernel shows what the intruder did
using tarnwall::test::RunCommand;

constexpr Guid kProvider{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kSublayer{0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};

FilterRecord Block(const Guid& layer, std::uint32_t v4) { return tarnwall::test::BlockV4(layer, kSublayer, v4); }

// fd00:200::<last>.
FilterRecord Block6(const Guid& layer, std::uint8_t last) {
  return tarnwall::test::BlockV6(layer, kSublayer, {0xfd, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
}

int Intrude(const std::string& action) {
  return RunCommand(std::string(TARNWALL_NFT_INTRUDER) + " " + std::to_string(::getpid()) + " " + action + " 2>&1")
      .status;
}

std::string ListSet(const char* set) {
  return RunCommand(std::string("nft list set inet tarnwall ") + set + " 2>&1").text;
}

std::vector<std::uint64_t> Sorted(std::vector<std::uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A session with 10.9.0.1 .. 10.9.0.3 (both layers; .1 twice on the connect
// layer, as two spellings of one address would be) and fd00:200::1, ::2.
class NftCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the machine's own ruleset: only inside tests/support/in-private-netns.sh.
    if (std::getenv("TARNWALL_PRIVATE_NETNS") == nullptr || RunCommand("nft list tables 2>&1").status != 0) {
      GTEST_SKIP() << "needs nft in a private network namespace";
    }
    ASSERT_EQ(filter.OpenSession({{}, kSessionFlagDynamic, 0}), kSuccess);
    ASSERT_EQ(filter.AddProvider({kProvider, u"p", 0}), kSuccess);
    ASSERT_EQ(filter.AddSublayer({kSublayer, u"s", 0, kProvider, 0}), kSuccess);
    ASSERT_EQ(filter.BeginTransaction(), kSuccess);
    for (std::uint32_t i = 1; i <= 3; ++i) {
      for (const Guid* layer : {&kLayerAleAuthConnectV4, &kLayerAleAuthRecvAcceptV4}) {
        std::uint64_t id = 0;
        ASSERT_EQ(filter.AddFilter(Block(*layer, 0x0A090000 + i), id), kSuccess);
        ids4[i].push_back(id);
      }
    }
    std::uint64_t id = 0;
    ASSERT_EQ(filter.AddFilter(Block(kLayerAleAuthConnectV4, 0x0A090001), id), kSuccess);
    ids4[1].push_back(id);
    for (std::uint8_t i = 1; i <= 2; ++i) {
      for (const Guid* layer : {&kLayerAleAuthConnectV6, &kLayerAleAuthRecvAcceptV6}) {
        ASSERT_EQ(filter.AddFilter(Block6(*layer, i), id), kSuccess);
        ids6.push_back(id);
      }
    }
    ASSERT_EQ(filter.CommitTransaction(), kSuccess);
  }
  void TearDown() override { filter.CloseSession(); }

  NftPacketFilter filter;
  std::vector<std::uint64_t> ids4[4];
  std::vector<std::uint64_t> ids6;
  std::vector<std::uint64_t> lost{99};
};

TEST_F(NftCheckTest, AnIntactSessionLosesNothingAndItsOwnDeletionsAreNoLoss) {
  EXPECT_EQ(filter.CheckFilters(false, lost), kSuccess);
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(filter.CheckFilters(true, lost), kSuccess);
  EXPECT_TRUE(lost.empty());
  // The session's own deletions, in a transaction and alone, take an element
  // out of the kernel: that is no loss.
  ASSERT_EQ(filter.BeginTransaction(), kSuccess);
  for (std::uint64_t id : ids4[2]) ASSERT_EQ(filter.DeleteFilterById(id), kSuccess);
  ASSERT_EQ(filter.CommitTransaction(), kSuccess);
  for (std::uint64_t id : ids6) ASSERT_EQ(filter.DeleteFilterById(id), kSuccess);
  EXPECT_EQ(ListSet("blocked4").find("10.9.0.2"), std::string::npos);
  for (const bool thorough : {false, true}) {
    EXPECT_EQ(filter.CheckFilters(thorough, lost), kSuccess);
    EXPECT_TRUE(lost.empty()) << "thorough " << thorough;
  }
}

TEST_F(NftCheckTest, AnElementDeletedFromOutsideLosesEveryFilterThatHeldItOnce) {
  ASSERT_EQ(Intrude("delete-element blocked4 10.9.0.1"), 0);
  ASSERT_TRUE(Eventually([] {
    return ListSet("blocked4").find("10.9.0.1") == std::string::npos &&
           ListSet("blocked4").find("10.9.0.2") != std::string::npos;
  }));
  EXPECT_EQ(filter.CheckFilters(false, lost), kSuccess);
  EXPECT_EQ(Sorted(lost), Sorted(ids4[1]));
  EXPECT_EQ(filter.CheckFilters(true, lost), kSuccess);
  EXPECT_TRUE(lost.empty()) << "each lost id is reported once";
  // A lost id names nothing; adding the address again puts it back.
  EXPECT_EQ(filter.DeleteFilterById(ids4[1][0]), kFwpFilterNotFound);
  std::uint64_t id = 0;
  ASSERT_EQ(filter.AddFilter(Block(kLayerAleAuthConnectV4, 0x0A090001), id), kSuccess);
  EXPECT_NE(ListSet("blocked4").find("10.9.0.1"), std::string::npos);
  EXPECT_EQ(filter.CheckFilters(true, lost), kSuccess);
  EXPECT_TRUE(lost.empty());
}

TEST_F(NftCheckTest, AFlushedSetLosesAllItsFilters) {
  ASSERT_EQ(Intrude("flush-set blocked6"), 0);
  ASSERT_TRUE(Eventually([] { return ListSet("blocked6").find("fd00:200::") == std::string::npos; }));
  EXPECT_EQ(filter.CheckFilters(false, lost), kSuccess);
  EXPECT_EQ(Sorted(lost), Sorted(ids6));
}

// Notifications lost to a full queue (a foreign table's 400,000 elements
// fill it before the deletions come) leave the losses to the comparison of
// every element, which the next check then makes even when not asked: one
// element of a set, and every element of the other (missing one after
// another).
TEST_F(NftCheckTest, ALossWhoseNotificationOverflowedIsFoundByTheComparison) {
  std::string script = "add table inet flood\nadd set inet flood s { type ipv4_addr; }\nadd element inet flood s { ";
  for (std::uint32_t i = 0; i < 400'000; ++i) {
    const std::uint32_t a = 0x0B000000 + i;
    script += std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
              "." + std::to_string(a & 255) + (i + 1 < 400'000 ? "," : " }\n");
  }
  const std::string path = "/tmp/nft-flood-" + std::to_string(::getpid());
  std::ofstream(path) << script;
  const int loaded = RunCommand("nft -f " + path + " 2>&1").status;
  std::remove(path.c_str());
  ASSERT_EQ(loaded, 0);
  ASSERT_EQ(Intrude("delete-element blocked4 10.9.0.3"), 0);
  ASSERT_EQ(Intrude("flush-set blocked6"), 0);
  ASSERT_TRUE(Eventually([] {
    return ListSet("blocked4").find("10.9.0.3") == std::string::npos &&
           ListSet("blocked6").find("fd00:200::") == std::string::npos;
  }));
  EXPECT_EQ(filter.CheckFilters(false, lost), kSuccess);
  std::vector<std::uint64_t> expected = ids4[3];
  expected.insert(expected.end(), ids6.begin(), ids6.end());
  EXPECT_EQ(Sorted(lost), Sorted(expected));
  RunCommand("nft delete table inet flood");
}

// A gone table, set or rule: the session is gone (a failure code on every
// check), and a new session works.
TEST_F(NftCheckTest, AGoneTableOrSetEndsTheSession) {
  for (const char* action : {"delete-table", "drop-set blocked4", "drop-set blocked6"}) {
    SCOPED_TRACE(action);
    ASSERT_EQ(Intrude(action), 0);
    ASSERT_TRUE(Eventually([] {
      return ListSet("blocked4").find("10.9.0.2") == std::string::npos ||
             ListSet("blocked6").find("fd00:200::1") == std::string::npos;
    }));
    EXPECT_NE(filter.CheckFilters(false, lost), kSuccess);
    EXPECT_NE(filter.CheckFilters(true, lost), kSuccess);
    filter.CloseSession();
    SetUp();
    ASSERT_EQ(filter.CheckFilters(true, lost), kSuccess);
    EXPECT_TRUE(lost.empty());
  }
}

}  // namespace
