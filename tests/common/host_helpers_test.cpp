/*
 * Checks how version texts are split and ordered, how the name-and-version suffix is composed, and
 * whether a program learns its own path whole at any tested length. The first two run from tables:
 * each row becomes one named test, so a new case is a new row. The path test needs a real process:
 * it copies the probe program to a path of an exact length, runs it there and compares the length
 * and path it prints with what was built.
 */
#include "common/HostHelpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Host.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tarnwall::CompareVersions;
using tarnwall::HostQuerySuffix;
using tarnwall::SplitVersion;

enum class Raises { Nothing, InvalidArgument, OutOfRange };

// One row per version text: what SplitVersion makes of it and, for the order
// rows, how it compares with `than` (the sign of text <=> than).
struct VersionRow {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string_view text;
  std::vector<std::int32_t> numbers = {};
  // When this is not Nothing, `numbers` is not looked at, and the row must leave `than` unset,
  // because the order check splits `text` again with nothing to catch the exception.
  Raises raises = Raises::Nothing;
  std::optional<std::string_view> than = std::nullopt;
  // Read only when `than` is set.
  int order = 0;
};

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// The overlong numbers fail at different limits: 99999999999 fits a 64-bit long and is too large
// only for 32 bits, while the forty digits exceed both. One bad piece fails the whole call, even
// after good ones.
const VersionRow kVersionRows[] = {
    {.name = "ThreePieces", .text = "1.2.3", .numbers = {1, 2, 3}},
    {.name = "OnePiece", .text = "10", .numbers = {10}},
    {.name = "EmptyPieceBetweenDots", .text = "1..2", .raises = Raises::InvalidArgument},
    {.name = "TrailingDot", .text = "1.2.", .raises = Raises::InvalidArgument},
    {.name = "EmptyText", .text = "", .raises = Raises::InvalidArgument},
    {.name = "LeadingDot", .text = ".1", .raises = Raises::InvalidArgument},
    {.name = "LetterPiece", .text = "1.beta", .raises = Raises::InvalidArgument},
    {.name = "SignWithoutDigits", .text = "1.-", .raises = Raises::InvalidArgument},
    {.name = "SpaceAfterSign", .text = "- 1", .raises = Raises::InvalidArgument},
    {.name = "ElevenDigits", .text = "99999999999", .raises = Raises::OutOfRange},
    {.name = "OutOfRangeAfterGoodPieces", .text = "1.2.99999999999", .raises = Raises::OutOfRange},
    {.name = "FortyDigits", .text = "1234567890123456789012345678901234567890", .raises = Raises::OutOfRange},
    {.name = "Int32Max", .text = "2147483647", .numbers = {kMax}},
    {.name = "Int32MaxPlusOne", .text = "2147483648", .raises = Raises::OutOfRange},
    {.name = "Int32Min", .text = "-2147483648", .numbers = {kMin}},
    {.name = "Int32MinMinusOne", .text = "-2147483649", .raises = Raises::OutOfRange},
    {.name = "LeadingZeros", .text = "0000000000000000000007.01", .numbers = {7, 1}},
    {.name = "TailAfterDigitsIgnored", .text = "1.2-beta", .numbers = {1, 2}},
    {.name = "TrailingLineBreak", .text = "2.1.14\n", .numbers = {2, 1, 14}},
    {.name = "TrailingCrLf", .text = "2.1.14\r\n", .numbers = {2, 1, 14}},
    {.name = "LeadingSpace", .text = " 1. 2", .numbers = {1, 2}},
    {.name = "LeadingTabAndLineBreak", .text = "\t\n3", .numbers = {3}},
    {.name = "Signs", .text = "+1.-2", .numbers = {1, -2}},
    {.name = "TenAfterNine", .text = "1.10", .numbers = {1, 10}, .than = "1.9", .order = 1},
    {.name = "LongerWinsOnEqualStart", .text = "1.2.0", .numbers = {1, 2, 0}, .than = "1.2", .order = 1},
    {.name = "EqualTexts", .text = "2.1.14", .numbers = {2, 1, 14}, .than = "2.1.14", .order = 0},
    {.name = "EqualNumbersOfDifferentTexts", .text = "2.01.14\n", .numbers = {2, 1, 14}, .than = "2.1.14", .order = 0},
    {.name = "FirstDifferenceDecides", .text = "2.0", .numbers = {2, 0}, .than = "1.99.99", .order = 1},
    {.name = "SignedOrder", .text = "1.-1", .numbers = {1, -1}, .than = "1.0", .order = -1},
};

class VersionTable : public ::testing::TestWithParam<VersionRow> {};

// A strong_ordering compares only with a literal 0 and has no minus; as an int it can be printed
// by a failed check and negated for the swapped comparison.
int Sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// SplitVersion(text) raises an `Exception` whose text is `what`; any other
// exception leaves the test.
template <typename Exception>
void ExpectSplitRaises(std::string_view text, const char* what) {
  // invalid_argument and out_of_range are siblings under logic_error, so neither can pass for the
  // other here. The message is compared as well, because the wording of std::stoi's own exceptions
  // differs between standard libraries.
  try {
    SplitVersion(text);
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), what);
  }
}

TEST_P(VersionTable, SplitsAndOrders) {
  const VersionRow& row = GetParam();
  switch (row.raises) {
    case Raises::Nothing: EXPECT_EQ(SplitVersion(row.text), row.numbers); break;
    case Raises::InvalidArgument: ExpectSplitRaises<std::invalid_argument>(row.text, "invalid stoi argument"); break;
    case Raises::OutOfRange: ExpectSplitRaises<std::out_of_range>(row.text, "stoi argument out of range"); break;
  }
  if (row.than) {
    const auto a = SplitVersion(row.text);
    const auto b = SplitVersion(*row.than);
    // Both directions are compared, so an order that looks right one way only still fails; equal
    // versions must give 0 both ways.
    EXPECT_EQ(Sign(CompareVersions(a, b)), row.order);
    EXPECT_EQ(Sign(CompareVersions(b, a)), -row.order) << "the order is not antisymmetric";
  }
}

INSTANTIATE_TEST_SUITE_P(HostHelpers, VersionTable, ::testing::ValuesIn(kVersionRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct SuffixRow {
  const char* name;
  // nullopt leaves the name parameter out altogether, while an empty string keeps it with an empty
  // value.
  std::optional<std::string> computerName;
  std::string_view version;
  std::string_view expected;
};

const SuffixRow kSuffixRows[] = {
    {"WithName", "HOST-01", "2.1.14", "&name=HOST-01&version=2.1.14"},
    {"WithoutName", std::nullopt, "2.1.14", "&version=2.1.14"},
    {"BytesInsertedUnencoded", "a&b c", "1.0 beta\n", "&name=a&b c&version=1.0 beta\n"},
    {"EmptyName", "", "1", "&name=&version=1"},
};

class SuffixTable : public ::testing::TestWithParam<SuffixRow> {};

TEST_P(SuffixTable, Composes) {
  const SuffixRow& row = GetParam();
  EXPECT_EQ(HostQuerySuffix(row.version, row.computerName), row.expected);
}

INSTANTIATE_TEST_SUITE_P(HostHelpers, SuffixTable, ::testing::ValuesIn(kSuffixRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostHelpers, SuffixNamesThisComputer) {
  const auto name = tarnwall::platform::ComputerName();
  // Must stop the test here, since the name is dereferenced below.
  ASSERT_TRUE(name.has_value()) << "the host name could not be read";
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(HostQuerySuffix("2.1.14"), "&name=" + *name + "&version=2.1.14");
}

// The program path is read into a buffer of 260 units that doubles while the
// path does not fit; these lengths sit on either side of each step.
class ExecutablePathLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ExecutablePathLength, ReturnedWhole) {
  const std::size_t wanted = GetParam();
  tarnwall::test::TempDir base("exe-path");
  // The file name holds a two-byte and a four-byte UTF-8 character: 10 UTF-16
  // units, the second character a surrogate pair.
  const fs::path fileName(u8"probe-\u00F6-\U0001F600");
  constexpr std::size_t kFileUnits = 10;
  const std::size_t baseUnits = base.Path().string().size();  // ASCII temporary directory
  // Leaves at least 3 units for directories, so the unsigned subtraction below cannot wrap and the
  // first component has its slash and a character. A temporary directory too long for the wanted
  // length fails here.
  ASSERT_GT(wanted, baseUnits + 1 + kFileUnits + 2) << base.Path();
  std::size_t rest = wanted - baseUnits - 1 - kFileUnits;  // "/<dirs...>" units still to place
  fs::path dir = base.Path();
  while (rest > 0) {
    // At most a slash and 200 characters, below the usual limit of 255 for one name. With 202
    // units left, taking 201 would strand a single unit; taking 200 leaves 2, enough for "/d".
    std::size_t take = std::min<std::size_t>(rest, 201);
    if (rest - take == 1) --take;  // a component needs a slash and a character
    dir /= std::string(take - 1, 'd');
    rest -= take;
  }
  fs::create_directories(dir);
  const fs::path program = dir / fileName;
  fs::copy_file(HOST_PATH_PROBE, program);
  fs::permissions(program, fs::perms::owner_all);
  const fs::path out = base / "out.txt";
  // The probe exits with 1 when it gets an empty path, which fails here before the output is read.
  ASSERT_EQ(std::system((tarnwall::test::Quoted(program) + " > " + tarnwall::test::Quoted(out)).c_str()), 0);
  // The number counts UTF-16 units but the path is printed as UTF-8, where the file name takes 13
  // bytes instead of 10: for 260 wanted units the path is 263 bytes long.
  EXPECT_EQ(tarnwall::test::ReadWholeFile(out), std::to_string(wanted) + " " + program.string());
}

INSTANTIATE_TEST_SUITE_P(HostHelpers, ExecutablePathLength,
                         ::testing::Values(259, 260, 261, 300, 519, 520, 521, 1040, 1041, 2500));

}  // namespace
