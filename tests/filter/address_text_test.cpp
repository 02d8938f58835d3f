// The address parsing boundary (inet_pton here, InetPtonW on Windows): whole
// texts only, network byte order out.
#include "platform/AddressText.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/filter/AddressTextRows.h"

namespace tarnwall::platform {
namespace {

using test::AddressTextRow;

class AddressTextTest : public ::testing::TestWithParam<AddressTextRow> {};

TEST_P(AddressTextTest, ParsesWholeTextsOnly) {
  const AddressTextRow& row = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Texts, AddressTextTest, ::testing::ValuesIn(test::kAddressTextRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The parser reads only the bytes of the view: what follows it in memory,
// as the next item of a comma-separated list does, is not part of the text.
TEST(AddressTextViews, AnItemOfALongerTextIsReadAlone) {
  const std::string list = "192.0.2.1,2001:db8::7,198.51.100.0/24";
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_TRUE(ParseAddressText(AddressFamily::kInet, std::string_view(list).substr(0, 9), bytes));
  EXPECT_EQ(bytes[3], 1);
  EXPECT_TRUE(ParseAddressText(AddressFamily::kInet6, std::string_view(list).substr(10, 11), bytes));
  EXPECT_EQ(bytes[15], 7);
  EXPECT_TRUE(ParseAddressText(AddressFamily::kInet, std::string_view(list).substr(22, 12), bytes))
      << "198.51.100.0 without its prefix";
  EXPECT_FALSE(ParseAddressText(AddressFamily::kInet, std::string_view(list).substr(0, 8), bytes))
      << "192.0.2. is cut short";
}

}  // namespace
}  // namespace tarnwall::platform
