// A full rebuild on the kernel's nftables, watched by real packets: while the
// engine applies a whole list of 100,000 addresses over the one it holds, a
// listed address is probed every 2 ms in both directions and must never be
// reached. Runs in a private network namespace (NETNS) whose loopback carries
// the probes, to a documentation address put on it (loopback's own addresses
// are never blocked):
//
//   outbound: echo requests to the listed address (dropped on output);
//   inbound:  echo requests from the listed address to another local one
//             (they pass output and are dropped on input).
//
// The same probes are first shown to see the hole a close-and-refill leaves,
// so they cannot pass by seeing nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filter/FilterEngine.h"
#include "tests/support/FakePacketFilter.h"
#include "tests/support/RunCommand.h"

namespace {

using tarnwall::ByteTexts;
using tarnwall::FilterEngine;

constexpr std::size_t kAddresses = 100'000;

// A probe "ran" when it sent at least this many echo requests. Far below what
// a probe sends in 2 s even when its sends are refused (ping then backs off to
// about a hundred) or the machine is loaded: the floor only tells a probe that
// never started from one that did, it measures nothing.
constexpr long kProbeRan = 10;

// Echo requests every 2 ms for `seconds`; returns {sent, replies}.
std::pair<long, long> Ping(const std::string& arguments, int seconds) {
  const auto out = tarnwall::test::RunCommand("ping -n -q -i 0.002 -W 0.05 -w " + std::to_string(seconds) + " " +
                                              arguments + " 2>&1");
  static const std::regex summary(R"((\d+) packets transmitted, (\d+) (packets )?received)");
  std::smatch m;
  if (!std::regex_search(out.text, m, summary)) return {-1, -1};
  return {std::stol(m[1]), std::stol(m[2])};
}

class RebuildProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tarnwall::test::RunCommand("ip -6 addr replace fd00:200::2/128 dev lo nodad 2>&1").status != 0 ||
        tarnwall::test::RunCommand("ip addr replace 198.51.100.2/32 dev lo 2>&1").status != 0 ||
        tarnwall::test::RunCommand("ping -n -c1 -W1 198.51.100.2 2>&1").status != 0) {
      GTEST_SKIP() << "needs a private network namespace with root rights (iproute2, ping)";
    }
    if (tarnwall::test::RunCommand("nft list tables 2>&1").status != 0) {
      GTEST_SKIP() << "the kernel here offers no nftables (nft list tables fails)";
    }
    for (std::size_t i = 0; i < kAddresses - 2; ++i) {
      texts.push_back("10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
                      std::to_string(i & 0xFF));
    }
    // The probed addresses sit in the middle of the list.
    texts.insert(texts.begin() + kAddresses / 2, "198.51.100.2");
    texts.insert(texts.begin() + kAddresses / 3, "fd00:200::2");
    for (const auto& t : texts) views.emplace_back(t);

    counts = std::make_shared<tarnwall::test::PacketFilterCallCounts>();
    engine = std::make_unique<FilterEngine>(
        std::make_unique<tarnwall::test::CountingPacketFilter>(tarnwall::platform::MakeSystemPacketFilter(), counts));
    // The environment was checked above: from here on, a session the engine
    // cannot open is the product's failure, not a missing kernel feature.
    try {
      engine->Open();
    } catch (const std::exception& e) {
      FAIL() << "the engine could not open its session: " << e.what();
    }
    ASSERT_TRUE(engine->ReplaceBlockFilters(ByteTexts(views)).empty());
    ASSERT_EQ(engine->ActiveFilterCount(), static_cast<int>(kAddresses));
  }

  // Runs the four probes for `seconds` while `work` runs (started after a
  // short lead), and returns the replies of each.
  template <typename Work>
  std::vector<std::pair<long, long>> ProbeDuring(int seconds, Work work) {
    const std::vector<std::string> probes{"198.51.100.2", "-I 198.51.100.2 127.0.0.1", "-6 fd00:200::2",
                                          "-6 -I fd00:200::2 ::1"};
    std::vector<std::future<std::pair<long, long>>> running;
    for (const auto& p : probes) running.push_back(std::async(std::launch::async, Ping, p, seconds));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    work();
    std::vector<std::pair<long, long>> results;
    for (auto& r : running) results.push_back(r.get());
    return results;
  }

  std::vector<std::string> texts;
  std::vector<std::string_view> views;
  std::shared_ptr<tarnwall::test::PacketFilterCallCounts> counts;
  std::unique_ptr<FilterEngine> engine;
};

TEST_F(RebuildProbeTest, ListedAddressesStayUnreachableThroughADriftRebuild) {
  // What the probes see of a close and refill: the hole is there.
  const auto hole = ProbeDuring(2, [&] {
    engine->Reset();
    engine->ReplaceBlockFilters(ByteTexts(views));
  });
  long holeReplies = 0;
  for (const auto& [sent, replies] : hole) {
    ASSERT_GE(sent, kProbeRan) << "the probe did not run";
    holeReplies += replies;
  }
  EXPECT_GT(holeReplies, 0) << "the probes do not see the hole of a close and refill";
  std::printf("close and refill: %ld probe replies got through\n", holeReplies);

  // Drift: the engine lost one address; the rebuild adds it and nothing else.
  const std::string lost = texts[kAddresses / 4];
  engine->RemoveBlockFilters(ByteTexts(std::vector<std::string_view>{lost}));
  ASSERT_EQ(engine->ActiveFilterCount(), static_cast<int>(kAddresses - 1));
  *counts = {};
  std::chrono::steady_clock::duration took{};
  const auto results = ProbeDuring(2, [&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine->ReplaceBlockFilters(ByteTexts(views)).empty());
    took = std::chrono::steady_clock::now() - start;
  });
  const char* names[] = {"outbound v4", "inbound v4", "outbound v6", "inbound v6"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_GE(results[i].first, kProbeRan) << names[i] << ": the probe did not run";
    EXPECT_EQ(results[i].second, 0) << names[i] << ": the listed address was reached during the rebuild";
  }
  EXPECT_EQ(engine->ActiveFilterCount(), static_cast<int>(kAddresses));
  EXPECT_EQ(counts->adds, 2) << "one address, two filters";
  EXPECT_EQ(counts->deletes, 0);
  EXPECT_EQ(counts->begins, 1);
  std::printf("drift rebuild of %zu addresses with one lost: %.1f ms, %d filter adds\n", kAddresses,
              std::chrono::duration<double, std::milli>(took).count(), counts->adds);
}

// The size the kernel holds for one of the session's sets (0: none given).
std::size_t KernelSetSize(const char* set) {
  const auto out = tarnwall::test::RunCommand(std::string("nft list set inet tarnwall ") + set + " 2>&1");
  static const std::regex size(R"(\bsize (\d+))");
  std::smatch m;
  return std::regex_search(out.text, m, size) ? std::stoul(m[1]) : 0;
}

// A set is made with a size, which the kernel enforces as a cap. Deltas that
// take it past that size, in transactions too small to announce themselves,
// make the backend replace it by a larger one while the listed addresses
// stay blocked: the larger set is filled beside the old one, and the rules
// move to it in one batch.
TEST_F(RebuildProbeTest, ListedAddressesStayUnreachableWhileTheirSetIsReplacedByALargerOne) {
  const std::size_t before = KernelSetSize("blocked4");
  ASSERT_GE(before, kAddresses) << "the full list was announced before its adds";
  std::vector<std::string> more;
  for (std::size_t i = 0; i < before; ++i) {
    more.push_back("11." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
                   std::to_string(i & 0xFF));
  }
  const auto results = ProbeDuring(3, [&] {
    for (std::size_t start = 0; start < more.size(); start += 5000) {
      std::vector<std::string_view> batch(more.begin() + start, more.begin() + std::min(more.size(), start + 5000));
      EXPECT_TRUE(engine->AddBlockFilters(ByteTexts(batch)).empty());
    }
  });
  const char* names[] = {"outbound v4", "inbound v4", "outbound v6", "inbound v6"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_GE(results[i].first, kProbeRan) << names[i] << ": the probe did not run";
    EXPECT_EQ(results[i].second, 0) << names[i] << ": the listed address was reached while its set grew";
  }
  EXPECT_EQ(engine->ActiveFilterCount(), static_cast<int>(kAddresses + more.size()));
  const std::size_t after = KernelSetSize("blocked4");
  EXPECT_GE(after, kAddresses - 1 + more.size()) << "the set keeps its name and holds every element";
  EXPECT_GT(after, before);
  EXPECT_NE(tarnwall::test::RunCommand("nft list set inet tarnwall blocked4 2>&1").text.find("11.0.3.231"),
            std::string::npos);
  EXPECT_NE(tarnwall::test::RunCommand("nft list set inet tarnwall blocked4_next 2>&1").status, 0)
      << "the set it was filled under for the move is gone";
  std::printf("set size %zu -> %zu for %zu IPv4 addresses\n", before, after, kAddresses - 1 + more.size());
}

// What the backend mends in place, at 100,000 held, while the probes run:
// both sets filled again beside the old ones (the listener was taken out of
// its group, so anything may have gone unheard), and the chains made again
// with their rules (someone set a chain's policy to drop). Neither opens a
// listed address for a moment.
TEST_F(RebuildProbeTest, ListedAddressesStayUnreachableWhileTheTableIsMendedInPlace) {
  const struct {
    const char* action;
    bool refilled;
  } rows[] = {{"leave-group", true}, {"chain-policy output drop", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    ASSERT_EQ(tarnwall::test::RunCommand(std::string(TARNWALL_NFT_INTRUDER) + " " + std::to_string(::getpid()) + " " +
                                         row.action + " 2>&1")
                  .status,
              0);
    tarnwall::HealReport report;
    std::chrono::steady_clock::duration took{};
    const auto results = ProbeDuring(2, [&] {
      const auto start = std::chrono::steady_clock::now();
      report = engine->Heal(false);
      took = std::chrono::steady_clock::now() - start;
    });
    EXPECT_FALSE(report.sessionLost);
    EXPECT_EQ(report.refilled, row.refilled);
    EXPECT_EQ(report.repairedObjects > 0, !row.refilled);
    const char* names[] = {"outbound v4", "inbound v4", "outbound v6", "inbound v6"};
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_GE(results[i].first, kProbeRan) << names[i] << ": the probe did not run";
      EXPECT_EQ(results[i].second, 0) << names[i] << ": the listed address was reached while the table was mended";
    }
    EXPECT_EQ(engine->ActiveFilterCount(), static_cast<int>(kAddresses));
    std::printf("%s: mended in place in %.1f ms at %zu held\n", row.action,
                std::chrono::duration<double, std::milli>(took).count(), kAddresses);
  }
}

}  // namespace
