// The nftables backend's loss checks on the kernel, in a private network
// namespace (NETNS): what another process does to the session's table with a
// duplicate of its socket (tests/platform/nftables/nft_intruder.cpp), and what
// CheckFilters makes of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/PacketFilter.h"
#include "platform/SocketMark.h"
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

// A foreign table's 400,000 elements fill the listener's queue.
void Flood() {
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
}

// Changes the listener cannot have heard: its queue overflowed, it was taken
// out of its group, or someone read it empty. Each time an element is
// deleted from each set and one is added that the session never held: the
// next check (which the listener's state asks for at once) puts both sets
// back from what the session holds, with nothing to report lost.
TEST_F(NftCheckTest, ChangesTheListenerMissedBringTheSetsBackFromWhatIsHeld) {
  const auto change = [&] {
    const std::string v4 = filter.SetName(false), v6 = filter.SetName(true);
    ASSERT_EQ(Intrude("delete-element " + v4 + " 10.9.0.3"), 0);
    ASSERT_EQ(Intrude("flush-set " + v6), 0);
    ASSERT_EQ(Intrude("add-elements " + v4 + " 10.77.0.1 1"), 0);
    ASSERT_TRUE(Eventually([&] {
      return ListSet(v4.c_str()).find("10.77.0.1") != std::string::npos &&
             ListSet(v6.c_str()).find("fd00:200::") == std::string::npos;
    }));
  };
  const struct {
    const char* name;
    std::function<void()> before, after;
  } rows[] = {
      {"overflow", [] { Flood(); }, [] { RunCommand("nft delete table inet flood"); }},
      {"left its group", [] { ASSERT_EQ(Intrude("leave-group"), 0); }, [] {}},
      {"read empty", [] {}, [] { ASSERT_EQ(Intrude("drain"), 0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    change();
    if (std::string(row.name) != "overflow") row.after();
    EXPECT_TRUE(filter.ChangesPending());
    EXPECT_EQ(filter.CheckFilters(false, lost), kSuccess);
    EXPECT_TRUE(lost.empty());
    EXPECT_TRUE(filter.LastRepairs().refilled);
    const std::string v4 = ListSet(filter.SetName(false)), v6 = ListSet(filter.SetName(true));
    EXPECT_NE(v4.find("10.9.0.3"), std::string::npos);
    EXPECT_EQ(v4.find("10.77.0.1"), std::string::npos);
    EXPECT_NE(v6.find("fd00:200::2"), std::string::npos);
    if (std::string(row.name) == "overflow") row.after();
    // Heard again from now on: the next check has nothing to mend.
    EXPECT_FALSE(filter.ChangesPending());
    EXPECT_EQ(filter.CheckFilters(false, lost), kSuccess);
    EXPECT_FALSE(filter.LastRepairs().refilled);
  }
}

// Elements someone else adds to the sets are heard and deleted by the next
// check; an element the session holds as well stays.
TEST_F(NftCheckTest, ForeignElementsAreRemoved) {
  ASSERT_EQ(Intrude("add-elements blocked4 10.77.0.1 2"), 0);
  ASSERT_TRUE(Eventually([] { return ListSet("blocked4").find("10.77.0.2") != std::string::npos; }));
  EXPECT_TRUE(filter.ChangesPending());
  EXPECT_EQ(filter.CheckFilters(false, lost), kSuccess);
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(filter.LastRepairs().foreignRemoved, 2U);
  EXPECT_FALSE(filter.LastRepairs().refilled);
  const std::string v4 = ListSet("blocked4");
  EXPECT_EQ(v4.find("10.77.0."), std::string::npos);
  EXPECT_NE(v4.find("10.9.0.1"), std::string::npos);
}

// A set filled to its size by someone else: the next commit replaces it by
// one filled from what is held (the transaction with it) instead of failing.
TEST_F(NftCheckTest, ASetFilledByAnotherIsReplacedAtTheNextCommit) {
  const std::size_t room = filter.SetCapacity(false) - 3;
  ASSERT_EQ(Intrude("add-elements blocked4 10.100.0.0 " + std::to_string(room)), 0);
  ASSERT_TRUE(Eventually([] { return ListSet("blocked4").find("10.100.0.7") != std::string::npos; }));
  std::uint64_t id = 0;
  ASSERT_EQ(filter.AddFilter(Block(kLayerAleAuthConnectV4, 0x0A090004), id), kSuccess);
  const std::string v4 = ListSet(filter.SetName(false));
  EXPECT_NE(v4.find("10.9.0.4"), std::string::npos);
  EXPECT_NE(v4.find("10.9.0.1"), std::string::npos);
  EXPECT_EQ(v4.find("10.100.0.7"), std::string::npos);
  EXPECT_EQ(filter.CheckFilters(false, lost), kSuccess);
  EXPECT_TRUE(lost.empty());
}

// A gone table ends the session (a failure code on every check), and a new
// session works.
TEST_F(NftCheckTest, AGoneTableEndsTheSession) {
  ASSERT_EQ(Intrude("delete-table"), 0);
  ASSERT_TRUE(Eventually([] { return RunCommand("nft list table inet tarnwall 2>&1").status != 0; }));
  EXPECT_TRUE(filter.ChangesPending());
  EXPECT_NE(filter.CheckFilters(false, lost), kSuccess);
  EXPECT_NE(filter.CheckFilters(true, lost), kSuccess);
  filter.CloseSession();
  SetUp();
  ASSERT_EQ(filter.CheckFilters(true, lost), kSuccess);
  EXPECT_TRUE(lost.empty());
}

// A TCP connection from `from` to `to`:`port` on this namespace's loopback,
// from a socket with the service's mark or without; true when it was made
// within two seconds (a dropped SYN is retried only after a second).
bool Connects(const char* from, const char* to, int port, bool marked) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const std::uint32_t mark = kOwnTrafficMark;
  sockaddr_in source{AF_INET, 0, {}, {}}, target{AF_INET, htons(static_cast<std::uint16_t>(port)), {}, {}};
  ::inet_pton(AF_INET, from, &source.sin_addr);
  ::inet_pton(AF_INET, to, &target.sin_addr);
  bool made = (!marked || ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
  if (made && ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    made = errno == EINPROGRESS && ::poll(&wait, 1, 2000) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return made;
}

// Real packets on loopback, with 198.51.100.2 (on lo) listed, and a listener
// on every local address.
class NftPacketTest : public NftCheckTest {
 protected:
  void SetUp() override {
    if (RunCommand("ip addr replace 198.51.100.2/32 dev lo 2>&1").status != 0) {
      GTEST_SKIP() << "needs a private network namespace with root rights (iproute2)";
    }
    NftCheckTest::SetUp();
    if (IsSkipped()) return;
    std::uint64_t id = 0;
    for (const Guid* layer : {&kLayerAleAuthConnectV4, &kLayerAleAuthRecvAcceptV4}) {
      ASSERT_EQ(filter.AddFilter(Block(*layer, 0xC6336402), id), kSuccess);
    }
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{AF_INET, 0, {}, {}};
    socklen_t length = sizeof any;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length), 0);
    port = ntohs(any.sin_port);
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
    NftCheckTest::TearDown();
  }
  int listener = -1;
  int port = 0;
};

// The service's own sockets pass the blocks both ways; no other socket does.
TEST_F(NftPacketTest, OnlyTheServicesOwnSocketsPassTheBlocks) {
  const struct {
    const char* name;
    const char* from;
    const char* to;
    bool marked;
    bool connects;
  } rows[] = {
      {"own socket to a listed server, and its replies", "127.0.0.1", "198.51.100.2", true, true},
      {"another socket to a listed server", "127.0.0.1", "198.51.100.2", false, false},
      {"a listed address to a local listener", "198.51.100.2", "127.0.0.1", false, false},
      {"a listed address to a local listener, own mark on the sender", "198.51.100.2", "127.0.0.1", true, false},
      {"nothing listed on the way", "127.0.0.1", "127.0.0.1", false, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Connects(row.from, row.to, port, row.marked), row.connects) << row.name;
  }
}

// What someone changes in the table's structure, each time: found at the
// next check (which the listener asks for at once), mended in place with
// the elements as held, and the next check finds nothing more. Real packets
// show the mended table: loopback open, the listed address blocked.
TEST_F(NftPacketTest, AChangedStructureIsMendedInPlace) {
  const struct {
    const char* action;
    const char* shows;  // in `nft list table` once it took effect
    bool present;
  } rows[] = {
      {"chain-policy output drop", "policy drop", true}, {"accept-first output", "\taccept\n", true},
      {"accept-first input", "\taccept\n", true},        {"drop-set blocked4", "10.9.0.2", false},
      {"drop-set blocked6", "fd00:200::1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    // Set names alternate when a set is made again; the intruder names the current one.
    std::string action = row.action;
    if (action == "drop-set blocked4") action = std::string("drop-set ") + filter.SetName(false);
    if (action == "drop-set blocked6") action = std::string("drop-set ") + filter.SetName(true);
    ASSERT_EQ(Intrude(action), 0);
    ASSERT_TRUE(Eventually([&] {
      return (RunCommand("nft list table inet tarnwall 2>&1").text.find(row.shows) != std::string::npos) == row.present;
    }));
    EXPECT_TRUE(filter.ChangesPending());
    EXPECT_EQ(filter.CheckFilters(false, lost), kSuccess);
    EXPECT_TRUE(lost.empty());
    EXPECT_GT(filter.LastRepairs().repairedObjects, 0U);
    const std::string table = RunCommand("nft list table inet tarnwall 2>&1").text;
    EXPECT_EQ(table.find("policy drop"), std::string::npos);
    EXPECT_EQ(table.find("dormant"), std::string::npos);
    for (const char* held : {"10.9.0.1", "10.9.0.2", "10.9.0.3", "198.51.100.2", "fd00:200::1", "fd00:200::2"}) {
      EXPECT_NE(table.find(held), std::string::npos) << held;
    }
    EXPECT_TRUE(Connects("127.0.0.1", "127.0.0.1", port, false));
    EXPECT_FALSE(Connects("127.0.0.1", "198.51.100.2", port, false));
    EXPECT_FALSE(filter.ChangesPending());
    EXPECT_EQ(filter.CheckFilters(false, lost), kSuccess);
    EXPECT_EQ(filter.LastRepairs().repairedObjects, 0U);
  }
}

}  // namespace
