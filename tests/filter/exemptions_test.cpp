// What the engine never blocks, exemptions that end, and the bound on the
// rejected texts it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/FilterEngine.h"
#include "tests/support/FakePacketFilter.h"

namespace tarnwall {
namespace {

using test::FakePacketFilter;
using test::FakePacketFilterState;

class ExemptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.Open(); }
  std::shared_ptr<FakePacketFilterState> state = std::make_shared<FakePacketFilterState>();
  FilterEngine engine{std::make_unique<FakePacketFilter>(state)};
};

struct HostCase {
  const char* name;
  const char16_t* text;
  bool blocked;
};

class HostAddressTest : public ExemptionsTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostAddressTest, TheHostsOwnWayOnLineIsNeverBlocked) {
  const auto rejected = engine.AddBlockFilters(std::vector<std::u16string>{GetParam().text});
  EXPECT_EQ(engine.ActiveFilterCount(), GetParam().blocked ? 1 : 0);
  EXPECT_EQ(rejected.size(), GetParam().blocked ? 0u : 1u) << "counted as rejected";
  EXPECT_EQ(engine.RejectedTextCount(), GetParam().blocked ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, HostAddressTest,
    ::testing::Values(
        HostCase{"loopback", u"127.0.0.1", false}, HostCase{"loopback_v6", u"::1", false},
        HostCase{"unspecified", u"0.0.0.0", false}, HostCase{"multicast_first", u"224.0.0.1", false},
        HostCase{"multicast_last", u"239.255.255.255", false}, HostCase{"above_multicast", u"240.0.0.1", true},
        HostCase{"below_multicast", u"223.255.255.255", true}, HostCase{"limited_broadcast", u"255.255.255.255", false},
        HostCase{"next_to_broadcast", u"255.255.255.254", true}, HostCase{"link_local", u"169.254.1.1", false},
        HostCase{"next_to_link_local", u"169.255.0.1", true},
        HostCase{"mapped_multicast", u"::ffff:224.0.0.251", false}, HostCase{"multicast_v6", u"ff02::1", false},
        HostCase{"multicast_v6_global", u"ff0e::1", false}, HostCase{"link_local_v6", u"fe80::1", false},
        HostCase{"link_local_v6_last", u"febf::1", false}, HostCase{"site_local_v6", u"fec0::1", true},
        HostCase{"private", u"10.0.0.1", true}, HostCase{"private_192", u"192.168.1.1", true},
        HostCase{"shared", u"100.64.0.1", true}, HostCase{"documentation", u"192.0.2.1", true},
        HostCase{"unique_local_v6", u"fd00::1", true}, HostCase{"documentation_v6", u"2001:db8::1", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExemptionsTest, AnExemptionThatEndsIsBlockedAgainAtOnceWhenListed) {
  // Exempt while listed: 192.0.2.10 arrives exempt, 203.0.113.7 is held and
  // becomes exempt; 198.51.100.1 is exempt and never listed.
  ASSERT_TRUE(engine.SetNeverBlocked({"192.0.2.10", "198.51.100.1"}));
  engine.AddBlockFilters(std::vector<std::u16string>{u"192.0.2.10", u"203.0.113.7", u"junk"});
  ASSERT_TRUE(engine.SetNeverBlocked({"192.0.2.10", "198.51.100.1", "203.0.113.7"}));
  ASSERT_EQ(engine.ActiveFilterCount(), 0);
  ASSERT_EQ(engine.RejectedTextCount(), 3);

  EXPECT_TRUE(engine.SetNeverBlocked({}));
  EXPECT_EQ(state->BlockedLayers(u"192.0.2.10"), 2);
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(state->BlockedLayers(u"198.51.100.1"), 0) << "not listed";
  EXPECT_EQ(engine.ActiveFilterCount(), 2);
  EXPECT_EQ(engine.RejectedTextCount(), 1) << "only the junk text";
}

TEST_F(ExemptionsTest, ABlockThatFailsAfterAnExemptionEndedIsTriedAgain) {
  engine.SetNeverBlocked({"203.0.113.7"});
  engine.AddBlockFilters(std::vector<std::u16string>{u"203.0.113.7"});
  state->failCommitAt = state->commits + 1;
  engine.SetNeverBlocked({});
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 0);
  EXPECT_EQ(engine.RejectedTextCount(), 1) << "still counted until it is held";
  engine.SetNeverBlocked({});
  EXPECT_EQ(state->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(engine.RejectedTextCount(), 0);
}

// Junk texts cost bounded memory: beyond the kept number they are counted,
// and the count stays what the server counts.
TEST_F(ExemptionsTest, RejectedTextsBeyondTheKeptNumberAreOnlyCounted) {
  constexpr std::size_t kBeyond = 5;
  std::vector<std::u16string> junk;
  for (std::size_t i = 0; i < FilterEngine::kKeptRejectedTexts + kBeyond; ++i) {
    const std::string t = "junk-" + std::to_string(i);
    junk.emplace_back(t.begin(), t.end());
  }
  const std::vector<std::u16string> reported = engine.AddBlockFilters(junk);
  EXPECT_EQ(engine.RejectedTextCount(), static_cast<std::int32_t>(junk.size()));
  // Reported as far as kept, in input order, from either form of the list.
  ASSERT_EQ(reported.size(), FilterEngine::kKeptRejectedTexts);
  EXPECT_EQ(reported.back(), junk[FilterEngine::kKeptRejectedTexts - 1]);
  std::vector<std::string> others;
  for (std::size_t i = 0; i < junk.size(); ++i) others.push_back("other-" + std::to_string(i));
  const std::vector<std::string_view> views(others.begin(), others.end());
  EXPECT_EQ(engine.ReplaceBlockFilters(ByteTexts(views)).size(), FilterEngine::kKeptRejectedTexts);
  engine.ReplaceBlockFilters(ByteTexts(std::vector<std::string_view>{}));
  engine.AddBlockFilters(junk);
  // A kept text, then one only counted, then one never given.
  engine.RemoveBlockFilters(std::vector<std::u16string>{junk.front(), junk.back()});
  EXPECT_EQ(engine.RejectedTextCount(), static_cast<std::int32_t>(junk.size() - 2));
  // An exemption that ends cannot be decided while texts are only counted:
  // the caller asks for the whole list, which starts the count again.
  engine.SetNeverBlocked({"203.0.113.7"});
  EXPECT_FALSE(engine.SetNeverBlocked({}));
  const std::vector<std::string_view> list{"203.0.113.7", "junk"};
  engine.ReplaceBlockFilters(ByteTexts(list));
  EXPECT_EQ(engine.RejectedTextCount(), 1);
  EXPECT_TRUE(engine.SetNeverBlocked({}));
}

}  // namespace
}  // namespace tarnwall
