// The address parsing boundary (inet_pton here, InetPtonW on Windows): whole
// texts only, network byte order out.
#include "platform/AddressText.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tarnwall::platform {
namespace {

struct AddressRow {
  const char* name;
  std::u16string text;
  bool v4;
  bool v6;
  std::array<std::uint8_t, 16> bytes;
};

class AddressTextTest : public ::testing::TestWithParam<AddressRow> {};

TEST_P(AddressTextTest, ParsesWholeTextsOnly) {
  const AddressRow& row = GetParam();
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(0xEE);
  EXPECT_EQ(ParseAddressText(AddressFamily::kInet, row.text, bytes), row.v4);
  if (row.v4) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[i], row.bytes[i]) << i;
    EXPECT_EQ(bytes[4], 0xEE) << "only four bytes are written";
  }
  bytes.fill(0xEE);
  EXPECT_EQ(ParseAddressText(AddressFamily::kInet6, row.text, bytes), row.v6);
  if (row.v6) {
    EXPECT_EQ(bytes, row.bytes);
  }
  if (!row.v4 && !row.v6) {
    std::array<std::uint8_t, 16> untouched{};
    untouched.fill(0xEE);
    EXPECT_EQ(bytes, untouched);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AddressTextTest,
    ::testing::Values(
        AddressRow{"v4", u"203.0.113.7", true, false, {203, 0, 113, 7}},
        AddressRow{"v4Edges", u"255.255.255.255", true, false, {255, 255, 255, 255}},
        AddressRow{"v4Zero", u"0.0.0.0", true, false, {}},
        AddressRow{"v6", u"2001:db8::1", false, true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        AddressRow{
            "v6Upper", u"2001:DB8::1", false, true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        AddressRow{
            "v6Mapped", u"::ffff:192.0.2.1", false, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
        AddressRow{"v6Longest",
                   u"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
                   false,
                   true,
                   {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        // 41 to 45 characters: the longest texts, which only the mapped
        // form with a dotted quad reaches; a text buffer one short would cut them.
        AddressRow{"v6Chars41",
                   u"0000:0000:0000:0000:0000:ffff:192.0.2.100",
                   false,
                   true,
                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 100}},
        AddressRow{"v6Chars42",
                   u"0000:0000:0000:0000:0000:ffff:192.0.20.100",
                   false,
                   true,
                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 20, 100}},
        AddressRow{"v6Chars43",
                   u"0000:0000:0000:0000:0000:ffff:192.168.2.100",
                   false,
                   true,
                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 2, 100}},
        AddressRow{"v6Chars44",
                   u"0000:0000:0000:0000:0000:ffff:192.168.20.100",
                   false,
                   true,
                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 20, 100}},
        AddressRow{"v6Chars45",
                   u"2001:0db8:0000:0000:0000:0000:255.255.255.254",
                   false,
                   true,
                   {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 254}},
        AddressRow{"v6Chars45Plus1", u"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2555", false, false, {}},
        AddressRow{"v6Chars45TrailingSpace", u"0000:0000:0000:0000:0000:ffff:255.255.255.254 ", false, false, {}},
        AddressRow{"v6Chars42NotAnAddress", u"0000:0000:0000:0000:0000:ffff:192.0.2.1000", false, false, {}},
        AddressRow{"empty", u"", false, false, {}}, AddressRow{"prefix", u"198.51.100.0/24", false, false, {}},
        AddressRow{"v6Prefix", u"2001:db8::/32", false, false, {}},
        AddressRow{"leadingSpace", u" 192.0.2.1", false, false, {}},
        AddressRow{"trailingCr", u"192.0.2.1\r", false, false, {}},
        AddressRow{"threeParts", u"192.0.2", false, false, {}},
        AddressRow{"partTooLarge", u"192.0.2.256", false, false, {}},
        AddressRow{"hostName", u"host.example", false, false, {}}, AddressRow{"scope", u"fe80::1%1", false, false, {}},
        AddressRow{"innerNul", std::u16string(u"192.0.2.1\0", 10), false, false, {}},
        AddressRow{"wideDigit", u"192.0.2.\uFF11", false, false, {}},
        AddressRow{"longText", std::u16string(100, u'1'), false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwall::platform
