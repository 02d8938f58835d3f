// The settings file's document read into Settings, with the filter engine's
// address check.
#include "policy/Settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/FilterEngine.h"

namespace tarnwall::policy {
namespace {

struct SettingsCase {
  const char* name;
  const char* document;
  bool summary;
  std::vector<std::string> neverBlock;
  std::vector<std::string> skipped;
};

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, ReadsEachMemberOnce) {
  const Settings settings = ParseSettings(nlohmann::json::parse(GetParam().document), FilterEngine::IsAddressText);
  EXPECT_EQ(settings.summaryLogging, GetParam().summary);
  EXPECT_EQ(settings.neverBlock, GetParam().neverBlock);
  EXPECT_EQ(settings.skippedEntries, GetParam().skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, SettingsTest,
    ::testing::Values(
        SettingsCase{"null", "null", false, {}, {}}, SettingsCase{"empty_object", "{}", false, {}, {}},
        SettingsCase{"empty_array", "[]", false, {}, {}},
        SettingsCase{"summary_on", R"({"stats": true, "other": 1})", true, {}, {}},
        SettingsCase{
            "addresses", R"({"neverBlock": ["192.0.2.1", "2001:DB8::9"]})", false, {"192.0.2.1", "2001:DB8::9"}, {}},
        SettingsCase{"bad_entries_skipped_good_kept",
                     R"({"stats": true, "neverBlock": ["192.0.2.1", "192.0.2.0/24", 7, "host.example", ""]})",
                     true,
                     {"192.0.2.1"},
                     {"192.0.2.0/24", "7", "host.example", ""}},
        SettingsCase{"member_no_array", R"({"neverBlock": "192.0.2.1"})", false, {}, {"\"192.0.2.1\""}},
        SettingsCase{"control_bytes_shown_as_question_marks", "{\"neverBlock\": [\"a\\nb\"]}", false, {}, {"a?b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, ALongEntryIsShortenedForItsLine) {
  const std::string entry(500, 'x');
  const Settings settings =
      ParseSettings(nlohmann::json{{"neverBlock", nlohmann::json::array({entry})}}, FilterEngine::IsAddressText);
  ASSERT_EQ(settings.skippedEntries.size(), 1u);
  EXPECT_EQ(settings.skippedEntries[0], std::string(64, 'x'));
}

// The summary member keeps its strict reading: the cycle stops at the
// settings with the library's own message.
TEST(Settings, ASummaryMemberOfAnotherTypeOrADocumentThatIsNoObjectRaises) {
  for (const char* document : {R"({"stats": "yes"})", "[true]", R"("stats")", "1"}) {
    EXPECT_THROW(ParseSettings(nlohmann::json::parse(document), FilterEngine::IsAddressText), nlohmann::json::exception)
        << document;
  }
}

}  // namespace
}  // namespace tarnwall::policy
