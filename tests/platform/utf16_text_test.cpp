// UTF-16 to UTF-8 as Linux names and arguments need it.
#include "platform/Utf16Text.h"

#include <gtest/gtest.h>

namespace tarnwall::platform {
namespace {

// One row of the table. GoogleTest appends the name to the test's name, so it must be unique and
// made of letters, digits and underscores.
struct Utf16Case {
  const char* name;
  std::u16string text;
  std::string utf8;
};

class Utf16ToUtf8Test : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8Test, EncodesEveryUnit) { EXPECT_EQ(Utf16ToUtf8(GetParam().text), GetParam().utf8); }

// A surrogate pair becomes one four-byte sequence, while a half without its partner is encoded by
// itself in three bytes: 0xD83D splits into the bits 1101, 100000 and 111101 and gives ED A0 BD.
// The literal of lone_high is in two parts because a hex escape takes in every hex digit that
// follows, so an "a" right after \xBD would become part of the escape.
INSTANTIATE_TEST_SUITE_P(Texts, Utf16ToUtf8Test,
                         ::testing::Values(Utf16Case{"empty", u"", ""}, Utf16Case{"ascii", u"/opt/tw", "/opt/tw"},
                                           Utf16Case{"two_bytes", u"\u00e9", "\xC3\xA9"},
                                           Utf16Case{"three_bytes", u"\u20ac", "\xE2\x82\xAC"},
                                           Utf16Case{"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
                                           Utf16Case{"lone_high", std::u16string(1, char16_t{0xD83D}) + u"a",
                                                     "\xED\xA0\xBD"
                                                     "a"},
                                           Utf16Case{"high_then_no_low",
                                                     std::u16string{char16_t{0xD83D}, char16_t{0xD83D}},
                                                     "\xED\xA0\xBD\xED\xA0\xBD"},
                                           Utf16Case{"lone_low", std::u16string(1, char16_t{0xDE00}), "\xED\xB8\x80"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwall::platform
