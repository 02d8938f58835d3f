#include "net/BlockListDocument.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "tests/net/JsonParseOutcome.h"
#include "tools/reference-server/Addresses.h"

namespace tarnwall {
namespace {

using test::JsonParseOutcome;
using test::RunJsonParse;
using test::SameOutcome;

// Which parser is to produce the outcome: the fast recogniser, or the
// general parser after the recogniser declined.
enum class Path { Fast, General };

struct ShapeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  // Fast means ParseCommonDocumentShape must return a value, General that it must return none.
  // General says nothing about validity: 1.5 is good JSON and 01 is not, and both belong there.
  Path path;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// nlohmann::json keeps object keys sorted, so the dumped text starts with add_list, not with
// remove_list as written here.
std::string TypicalDocument() {
  return nlohmann::json{{"remove_list", refserver::JoinAddresses(refserver::DocumentationAddresses(10))},
                        {"add_list", refserver::JoinAddresses(refserver::DocumentationAddresses(5000))},
                        {"n_all", 5000},
                        {"n_exp", 5000}}
      .dump();
}

// The s suffix on the two texts with a NUL byte keeps their full length. As plain literals they
// would end at the NUL: TrailingNul would shrink to {} and take the fast path, and NulInString
// would become one more unterminated string.
std::vector<ShapeCase> ShapeCases() {
  using std::string_literals::operator""s;
  // The number rows sit on both sides of the 64-bit limits. 18446744073709551615 is 2^64-1 and
  // fits an unsigned integer, while one more becomes a float; -9223372036854775808 is -2^63, the
  // lowest signed value, and one less becomes a float too.
  return {
      {"TypicalDocument", TypicalDocument(), Path::Fast},
      {"EmptyObject", "{}", Path::Fast},
      {"EmptyObjectWithWhiteSpace", " \t\r\n{ \n }\r\n\t ", Path::Fast},
      {"WhiteSpaceAroundEveryToken", "\n{\t\"a\" :\r\"x\" ,\n \"b\"\t:\t1 , \"c\":true\r\n}\n", Path::Fast},
      {"EmptyStrings", R"({"":""})", Path::Fast},
      {"EscapedCrLfInList", "{\"add_list\":\"192.0.2.1, 192.0.2.2\\r\\n\"}", Path::General},
      {"DelByteIsPlain", "{\"a\":\"x\x7fy\"}", Path::Fast},
      {"SpaceAndTildeArePlain", R"({"a":" ~ "})", Path::Fast},
      // Numbers: unsigned without a sign, signed with one.
      {"Zero", R"({"n":0})", Path::Fast},
      {"MinusZeroIsSigned", R"({"n":-0})", Path::Fast},
      {"Positive", R"({"n":1000000})", Path::Fast},
      {"Negative", R"({"n":-42})", Path::Fast},
      {"LargestUnsigned", R"({"n":18446744073709551615})", Path::Fast},
      {"BeyondUnsignedBecomesFloat", R"({"n":18446744073709551616})", Path::General},
      {"FarBeyondUnsigned", R"({"n":123456789012345678901234567890})", Path::General},
      {"SmallestSigned", R"({"n":-9223372036854775808})", Path::Fast},
      {"BelowSignedBecomesFloat", R"({"n":-9223372036854775809})", Path::General},
      {"Fraction", R"({"n":1.5})", Path::General},
      {"MinusZeroFraction", R"({"n":-0.0})", Path::General},
      {"Exponent", R"({"n":1e3})", Path::General},
      {"CapitalExponent", R"({"n":2E-2})", Path::General},
      {"HugeExponent", R"({"n":1e999})", Path::General},
      {"LeadingZero", R"({"n":01})", Path::General},
      {"MinusLeadingZero", R"({"n":-01})", Path::General},
      {"PlusSign", R"({"n":+1})", Path::General},
      {"MinusAlone", R"({"n":-})", Path::General},
      {"DotWithoutDigits", R"({"n":1.})", Path::General},
      {"NumberThenLetter", R"({"n":12a})", Path::General},
      // Literals.
      {"TrueFalseNull", R"({"t":true,"f":false,"z":null})", Path::Fast},
      {"TruncatedTrue", R"({"t":tru})", Path::General},
      {"TruncatedNullAtEnd", R"({"t":nul)", Path::General},
      {"LiteralRunsOn", R"({"t":truex})", Path::General},
      {"CapitalLiteral", R"({"t":True})", Path::General},
      // Duplicate keys: the last one wins, whichever parser reads them.
      {"DuplicateKeys", R"({"a":"1","b":2,"a":"3"})", Path::Fast},
      {"DuplicateKeysOfOtherTypes", R"({"a":1,"a":"x","a":null})", Path::Fast},
      {"DuplicateKeyWithNestedValue", R"({"a":1,"a":{"b":2}})", Path::General},
      // Strings the fast path leaves alone.
      {"EscapedLineFeed", R"({"a":"x\ny"})", Path::General},
      {"EscapedQuote", R"({"a":"x\"y"})", Path::General},
      {"UnicodeEscape", R"({"a":"\u00e9"})", Path::General},
      {"EscapeInKey", R"({"\u0061":"x"})", Path::General},
      {"BadEscape", R"({"a":"\x"})", Path::General},
      {"Utf8Text", "{\"a\":\"caf\xc3\xa9\"}", Path::General},
      {"InvalidUtf8", "{\"a\":\"\xe9\"}", Path::General},
      {"RawTabInString", "{\"a\":\"x\ty\"}", Path::General},
      {"RawLineFeedInString", "{\"a\":\"x\ny\"}", Path::General},
      {"NulInString", "{\"a\":\"x\0y\"}"s, Path::General},
      {"UnterminatedString", R"({"a":"xyz)", Path::General},
      {"UnterminatedKey", R"({"a)", Path::General},
      // Shapes other than a flat object.
      {"NestedObject", R"({"a":{"b":1}})", Path::General},
      {"NestedArray", R"({"a":[1,2]})", Path::General},
      {"TopLevelArray", "[1,2,3]", Path::General},
      {"TopLevelString", R"("text")", Path::General},
      {"TopLevelNumber", "5", Path::General},
      {"TopLevelNull", "null", Path::General},
      {"ByteOrderMark", "\xef\xbb\xbf{\"a\":1}", Path::General},
      {"BrokenByteOrderMark", "\xef\xbb{\"a\":1}", Path::General},
      // Syntax errors.
      {"Empty", "", Path::General},
      {"WhiteSpaceOnly", " \n\t ", Path::General},
      {"OpenBraceOnly", "{", Path::General},
      {"MissingClose", R"({"a":1)", Path::General},
      {"MissingCloseAfterComma", R"({"a":1,)", Path::General},
      {"TrailingComma", R"({"a":1,})", Path::General},
      {"LeadingComma", R"({,"a":1})", Path::General},
      {"MissingColon", R"({"a" 1})", Path::General},
      {"MissingValue", R"({"a":})", Path::General},
      {"MissingComma", R"({"a":1 "b":2})", Path::General},
      {"UnquotedKey", "{a:1}", Path::General},
      {"SingleQuotes", "{'a':'x'}", Path::General},
      {"Comment", R"({"a":1 /* c */})", Path::General},
      {"TrailingGarbage", R"({"a":1} x)", Path::General},
      {"SecondObject", R"({"a":1}{})", Path::General},
      {"TrailingComma2", R"({"a":1},)", Path::General},
      {"TrailingNul", "{}\0"s, Path::General},
      {"FormFeedIsNoWhiteSpace", "{\f}", Path::General},
  };
}

class BlockListDocumentShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(BlockListDocumentShapes, SameOutcomeAsTheGeneralParser) {
  const ShapeCase& c = GetParam();
  const JsonParseOutcome general = RunJsonParse([&] { return nlohmann::json::parse(c.text); });
  const JsonParseOutcome ours = RunJsonParse([&] { return ParseBlockListDocument(c.text); });
  EXPECT_TRUE(SameOutcome(general, ours)) << "general: " << (general.threw ? general.what : general.value.dump())
                                          << "\nours:    " << (ours.threw ? ours.what : ours.value.dump());

  const auto fast = ParseCommonDocumentShape(c.text);
  EXPECT_EQ(fast.has_value(), c.path == Path::Fast);
  if (fast) {
    ASSERT_FALSE(general.threw) << general.what;
    EXPECT_TRUE(test::StrictlyEqual(*fast, general.value));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BlockListDocumentShapes, ::testing::ValuesIn(ShapeCases()),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

// The string check works eight bytes at a time: a byte it must refuse is
// found at every position of a word and of the tail, and the bytes it may
// take pass at every position.
TEST(BlockListDocument, StringBytesAreCheckedAtEveryPosition) {
  // 0x1f is the highest control byte and 0x80 the lowest byte outside ASCII, so they mark the
  // edges of what is refused. The quote is absent because it would end the string.
  const std::vector<char> refused = {'\\', '\0', '\x1f', '\n', '\x80', '\xe9', '\xff'};
  // Space and 0x7f lie just inside those edges; ! and # are the neighbours of the quote, 0x22, and
  // [ and ] those of the backslash, 0x5c, where a comparison off by one would show.
  const std::vector<char> taken = {' ', '\x7f', '!', '#', '[', ']', '~'};
  // Counting words from the start of the value, length 7 is a tail alone, 8 is one full word
  // without a tail, and 25 is three words and a tail of one.
  for (std::size_t length = 1; length <= 25; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char byte : refused) {
        std::string value(length, 'a');
        value[at] = byte;
        const std::string text = "{\"k\":\"" + value + "\"}";
        EXPECT_FALSE(ParseCommonDocumentShape(text).has_value())
            << "length " << length << " at " << at << " byte " << int(byte);
        // Refused text must still end as in the general parser. A backslash in the last position,
        // for instance, escapes the closing quote, and both must report the same unterminated
        // string.
        EXPECT_TRUE(SameOutcome(RunJsonParse([&] { return nlohmann::json::parse(text); }),
                                RunJsonParse([&] { return ParseBlockListDocument(text); })));
      }
      for (const char byte : taken) {
        std::string value(length, 'a');
        value[at] = byte;
        const auto fast = ParseCommonDocumentShape("{\"k\":\"" + value + "\"}");
        ASSERT_TRUE(fast.has_value()) << "length " << length << " at " << at << " byte " << int(byte);
        EXPECT_EQ(fast->at("k"), value);
      }
    }
  }
}

TEST(BlockListDocument, MillionAddressDocumentTakesTheFastPath) {
  const std::string add = refserver::JoinAddresses(refserver::DocumentationAddresses(1'000'000));
  const std::string text =
      nlohmann::json{{"remove_list", ""}, {"add_list", add}, {"n_all", 1'000'000}, {"n_exp", 1'000'000}}.dump();
  const auto fast = ParseCommonDocumentShape(text);
  ASSERT_TRUE(fast.has_value());
  EXPECT_TRUE(test::StrictlyEqual(*fast, nlohmann::json::parse(text)));
  EXPECT_EQ(fast->at("add_list").get_ref<const std::string&>(), add);
}

// Errors keep the general parser's position and wording.
TEST(BlockListDocument, ErrorsAreTheGeneralParsersOwn) {
  try {
    // Counted from one, the closing brace is byte 8 of this text: the comma at byte 7 calls for
    // another key, and the brace is found instead.
    ParseBlockListDocument(R"({"a":1,})");
    FAIL() << "no exception";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(e.id, 101);
    EXPECT_EQ(e.byte, 8u);
    EXPECT_NE(std::string(e.what()).find("syntax error while parsing object key"), std::string::npos) << e.what();
  }
  // An empty body is an error, not an empty document.
  EXPECT_THROW(ParseBlockListDocument(""), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace tarnwall
