/*
 * Exercises the server's in-memory state against a hand-set clock: the blocklist change log,
 * per-client keys, the release, statistics texts and address parsing. Fixture tests move time by
 * assigning `now`, which the state reads through a callback. Blocklist answers are JSON text, so
 * they pass through a small parser before the comparisons.
 */
#include "tools/reference-server/ServerState.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/WireNames.h"

namespace tarnwall::refserver {
namespace {

struct Document {
  std::string remove, add;
  int total = 0, expected = 0;
};

Document Parse(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  // Aggregate initialisation goes by position, so this order must match the fields of Document.
  // `at` throws on a missing member, which fails the test.
  return {j.at(wire::RemoveListMember()).get<std::string>(), j.at(wire::AddListMember()).get<std::string>(),
          j.at(wire::TotalMember()).get<int>(), j.at(wire::ExpectedCountMember()).get<int>()};
}

class ServerStateTest : public ::testing::Test {
 protected:
  std::int64_t now = 1000;
  // Overlap 0, key reuse window 60. The lambda reads `now` at each call; `now` is declared first
  // so that it is initialised before `state`.
  ServerState state{StateSettings{0, 60}, [this] { return now; }};
};

TEST_F(ServerStateTest, ChangeLogGivesWholeListForZeroAndChangesSinceOtherwise) {
  state.AddAddresses({"192.0.2.1", "192.0.2.2", "192.0.2.3"});  // t=1000
  now = 2000;
  state.RemoveAddresses({"192.0.2.2", "192.0.2.99"});  // the unknown one changes nothing
  state.AddAddresses({"2001:db8::1", "192.0.2.1"});    // the listed one changes nothing
  now = 3000;
  state.AddAddresses({"192.0.2.2"});  // back again

  struct Row {
    const char* name;
    std::int64_t since;
    std::string remove, add;
  } rows[] = {
      {"whole list for 0", 0, "", "192.0.2.1,192.0.2.2,192.0.2.3,2001:db8::1"},
      {"whole list for a negative time", -5, "", "192.0.2.1,192.0.2.2,192.0.2.3,2001:db8::1"},
      {"everything changed since 500", 500, "", "192.0.2.1,192.0.2.2,192.0.2.3,2001:db8::1"},
      {"a change at exactly the time is sent", 2000, "", "192.0.2.2,2001:db8::1"},
      {"after the re-add", 3001, "", ""},
  };
  for (const auto& row : rows) {
    const Document d = Parse(state.BlockListDocument(row.since));
    EXPECT_EQ(d.remove, row.remove) << row.name;
    EXPECT_EQ(d.add, row.add) << row.name;
    EXPECT_EQ(d.total, 4) << row.name;
    EXPECT_EQ(d.expected, 4) << row.name;
  }
  now = 4000;
  state.RemoveAddresses({"192.0.2.3"});
  const Document d = Parse(state.BlockListDocument(3500));
  EXPECT_EQ(d.remove, "192.0.2.3");
  EXPECT_EQ(d.add, "");
  EXPECT_EQ(d.total, 3);
}

TEST_F(ServerStateTest, OverlapResendsRecentChanges) {
  ServerState overlapping(StateSettings{600, 60}, [this] { return now; });
  overlapping.AddAddresses({"192.0.2.1"});
  // The overlap is taken off the requested time: 1500 - 600 = 900 reaches the change at 1000,
  // while 1601 - 600 = 1001 just misses it.
  EXPECT_EQ(Parse(overlapping.BlockListDocument(1500)).add, "192.0.2.1");
  EXPECT_EQ(Parse(overlapping.BlockListDocument(1601)).add, "");
}

TEST_F(ServerStateTest, DriftMovesOnlyTheExpectedCount) {
  state.AddAddresses({"192.0.2.1", "192.0.2.2"});
  state.SetExpectedCountDrift(3);
  const Document d = Parse(state.BlockListDocument(0));
  EXPECT_EQ(d.total, 2);
  EXPECT_EQ(d.expected, 5);
}

TEST_F(ServerStateTest, KeysArePerClientAndReusedOnlyWithinTheWindow) {
  const std::string a = state.IssueKey("HOST-A");
  EXPECT_EQ(a.size(), 32u);
  const std::string b = state.IssueKey("HOST-B");
  EXPECT_NE(a, b);
  EXPECT_EQ(state.CurrentKey("HOST-A"), a);
  EXPECT_FALSE(state.CurrentKey("HOST-C").has_value());
  now += 59;
  EXPECT_EQ(state.IssueKey("HOST-A"), a);  // a twin of the same name within the window
  // Now 1119: 119 after the first issue and 60 after the reuse, so the window is over whichever of
  // the two it counts from.
  now += 60;
  const std::string fresh = state.IssueKey("HOST-A");
  EXPECT_NE(fresh, a);
  EXPECT_EQ(state.CurrentKey("HOST-A"), fresh);
  // The window limits reissue only: this key is 119 old and still current.
  EXPECT_EQ(state.CurrentKey("HOST-B"), b);
}

TEST(ServerStateKeys, NoReuseWindowGivesAFreshKeyPerRequest) {
  ServerState state(StateSettings{0, 0}, [] { return std::int64_t{5}; });
  EXPECT_NE(state.IssueKey(""), state.IssueKey(""));
}

TEST_F(ServerStateTest, ReleaseAndStatistics) {
  EXPECT_FALSE(state.ReleaseVersion().has_value());
  state.SetRelease("2.1.15\n", "MZ installer");
  EXPECT_EQ(state.ReleaseVersion(), "2.1.15\n");
  // The version is matched verbatim, line end included.
  EXPECT_EQ(state.Installer("2.1.15\n"), "MZ installer");
  EXPECT_FALSE(state.Installer("2.1.15").has_value());

  EXPECT_FALSE(state.Statistics("sv").has_value());
  state.SetStatistics("", "<b>42</b> blocked");
  state.SetStatistics("sv", "<b>42</b> blockerade");
  EXPECT_EQ(state.Statistics("sv"), "<b>42</b> blockerade");
  // The text under the empty language also answers for languages without their own, such as "de".
  EXPECT_EQ(state.Statistics(""), "<b>42</b> blocked");
  EXPECT_EQ(state.Statistics("de"), "<b>42</b> blocked");
}

TEST(ServerStateParse, AddressTextSkipsBlanksAndComments) {
  EXPECT_EQ(ServerState::ParseAddressText("# seed\n192.0.2.1\r\n\n  198.51.100.7 , 2001:db8::1,\n#x\n"),
            (std::vector<std::string>{"192.0.2.1", "198.51.100.7", "2001:db8::1"}));
  EXPECT_TRUE(ServerState::ParseAddressText("").empty());
}

}  // namespace
}  // namespace tarnwall::refserver
