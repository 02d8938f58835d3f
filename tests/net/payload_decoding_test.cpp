#include "net/PayloadDecoding.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/reference-server/Addresses.h"
#include "tools/reference-server/PayloadCipher.h"

namespace tarnwall {
namespace {

using refserver::Base64Encode;
using refserver::EncryptPayload;

const std::string kKey = "0123456789abcdefghijABCDEFGHIJ!?";  // 32 bytes
// Also 32 bytes, so AnotherKey fails by the key's content and not by its length.
const std::string kOtherKey = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
// Must be exactly 16 bytes: OpenSSL reads the IV through a bare pointer without a length, and the
// ciphertext starts right after it in the body.
const std::string kIv = "iv-sixteen-bytes";
const std::string kUntouched = "previous output";

std::string LargeDocument() {
  // Built once and kept, as both the body and the expected plaintext of the large case need it.
  static const std::string doc = nlohmann::json{
      {"remove_list", ""},
      {"add_list", refserver::JoinAddresses(refserver::DocumentationAddresses(1'000'000))},
      {"n_all", 1'000'000},
      {"n_exp", 1'000'000}}.dump();
  return doc;
}

// IV and AES-256-CBC of `blocks` (a multiple of 16 bytes) with no padding
// added, base64: a body whose padding is whatever its last block says.
std::string UnpaddedBody(const std::string& blocks) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                     reinterpret_cast<const unsigned char*>(kIv.data()));
  // With padding off, whole blocks give just as many bytes of ciphertext, so out needs no spare
  // block and no final call has to flush one.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(blocks.size(), '\0');
  int len = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(blocks.data()), static_cast<int>(blocks.size()));
  return Base64Encode(kIv + out);
}

// In the table, a body that decodes to fewer than 16 bytes, too short for the IV, throws; one that
// has the IV but an unusable key, ciphertext length or padding gives False.
enum class Outcome { Decrypts, False, Throws };

struct DecryptCase {
  const char* name;
  // Called when the test runs, so building the table does not encrypt the million-address
  // document.
  std::function<std::string()> body;
  std::string key;
  Outcome outcome;
  // Null for the other outcomes; calling an empty std::function throws, so only the Decrypts
  // branch may use it.
  std::function<std::string()> plain;  // the expected output when it decrypts
};

// The last plaintext byte counts the padding bytes, from 1 to 16, and each of them repeats that
// count. 0x11 is 17, more than a block; \x02\x03\x03 claims three bytes, but the first of them is
// 2. AnotherKey passes a set IV because a wrong key shows only through bad padding, which could
// come out valid by chance with a fresh IV.
std::vector<DecryptCase> DecryptCases() {
  return {
      {"RoundTripWithServerEncryption", [] { return EncryptPayload(R"({"add_list":"192.0.2.1"})", kKey); }, kKey,
       Outcome::Decrypts, [] { return std::string(R"({"add_list":"192.0.2.1"})"); }},
      {"KeyLongerThan32BytesUsesFirst32", [] { return EncryptPayload("payload", kKey, kIv); }, kKey + "tail",
       Outcome::Decrypts, [] { return std::string("payload"); }},
      {"EmptyPlaintextRoundTrips", [] { return EncryptPayload("", kKey, kIv); }, kKey, Outcome::Decrypts,
       [] { return std::string(); }},
      {"MillionAddressBodyDecodesWhole", [] { return EncryptPayload(LargeDocument(), kKey); }, kKey, Outcome::Decrypts,
       [] { return LargeDocument(); }},
      {"ExactlySixteenDecodedBytes", [] { return Base64Encode(kIv); }, kKey, Outcome::False, nullptr},
      {"CiphertextNoMultipleOf16", [] { return Base64Encode(kIv + std::string(17, 'x')); }, kKey, Outcome::False,
       nullptr},
      {"AnotherKey", [] { return EncryptPayload("secret list", kOtherKey, kIv); }, kKey, Outcome::False, nullptr},
      {"ShortKey", [] { return EncryptPayload("secret list", kKey, kIv); }, kKey.substr(0, 31), Outcome::False,
       nullptr},
      {"EmptyKey", [] { return EncryptPayload("secret list", kKey, kIv); }, "", Outcome::False, nullptr},
      {"DamagedBase64", [] { return "!" + EncryptPayload("secret list", kKey, kIv); }, kKey, Outcome::Throws, nullptr},
      {"FifteenDecodedBytes", [] { return Base64Encode(std::string(15, 'v')); }, kKey, Outcome::Throws, nullptr},
      {"TwentyBase64Characters", [] { return std::string(20, 'A'); }, kKey, Outcome::Throws, nullptr},
      {"EmptyBody", [] { return std::string(); }, kKey, Outcome::Throws, nullptr},
      {"PaddingOfSixteen", [] { return UnpaddedBody("0123456789abcdef" + std::string(16, '\x10')); }, kKey,
       Outcome::Decrypts, [] { return std::string("0123456789abcdef"); }},
      {"PaddingOfOne", [] { return UnpaddedBody("0123456789abcde\x01"); }, kKey, Outcome::Decrypts,
       [] { return std::string("0123456789abcde"); }},
      {"PaddingByteZero", [] { return UnpaddedBody("0123456789abcde" + std::string(1, '\0')); }, kKey, Outcome::False,
       nullptr},
      {"PaddingLongerThanABlock", [] { return UnpaddedBody(std::string(31, 'p') + "\x11"); }, kKey, Outcome::False,
       nullptr},
      {"PaddingBytesDisagree", [] { return UnpaddedBody("0123456789abc\x02\x03\x03"); }, kKey, Outcome::False, nullptr},
  };
}

class DecryptPayloadTable : public ::testing::TestWithParam<DecryptCase> {};

TEST_P(DecryptPayloadTable, Outcome) {
  const DecryptCase& c = GetParam();
  const std::string body = c.body();
  // The key lives in a buffer of exactly its own length, so a read past its
  // end is caught by the address sanitizer.
  auto keyBuffer = std::make_unique<char[]>(c.key.size() + (c.key.empty() ? 1 : 0));
  std::copy(c.key.begin(), c.key.end(), keyBuffer.get());
  // The view carries the length, as the buffer has no terminating NUL. An empty key gets a buffer
  // of one byte and a view of length zero.
  const std::string_view key(keyBuffer.get(), c.key.size());
  std::string output = kUntouched;

  // The body decoded where it lies comes to the same outcome.
  std::string inPlace = body;
  switch (c.outcome) {
    case Outcome::Decrypts:
      ASSERT_TRUE(DecryptPayload(body, key, output));
      EXPECT_EQ(output, c.plain());
      ASSERT_TRUE(DecryptPayloadInPlace(inPlace, key));
      EXPECT_EQ(inPlace, c.plain());
      break;
    case Outcome::False:
      EXPECT_FALSE(DecryptPayload(body, key, output));
      // A refusal must leave the caller's output as it was, neither cleared nor half written.
      EXPECT_EQ(output, kUntouched);
      EXPECT_FALSE(DecryptPayloadInPlace(inPlace, key));
      break;
    case Outcome::Throws:
      try {
        DecryptPayload(body, key, output);
        ADD_FAILURE() << "no length error";
      } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "string too long");
      }
      EXPECT_EQ(output, kUntouched);
      EXPECT_THROW(DecryptPayloadInPlace(inPlace, key), std::length_error);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Payload, DecryptPayloadTable, ::testing::ValuesIn(DecryptCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64Decode, DecodesWholeBodyOfManyMegabytes) {
  // One byte over a multiple of three, so the text ends in a group with two = signs.
  std::string bytes(12'000'001, '\0');
  // The product repeats every 256 bytes; adding i >> 9 raises the pattern by one each 512 bytes,
  // so byte 0 is 0 and byte 512 is 1. A block of 512 bytes put in its neighbour's place would
  // therefore show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
}

TEST(Base64Decode, StopsQuietlyAtMalformedInput) {
  EXPECT_EQ(Base64Decode(""), "");
  EXPECT_EQ(Base64Decode("aGVsbG8="), "hello");
  // The group ahead of the star, aGVs, stands for the three bytes hel, so that is the most that
  // may come out.
  EXPECT_LE(Base64Decode("aGVs*bG8=").size(), 3u);
}

// Decoding where the text lies reads every byte before it is overwritten:
// the same bytes as decoding into a buffer of its own, for clean text, text
// with a fault anywhere (a foreign byte, padding in the middle, a length no
// multiple of four) and text long enough to take many of the filter's reads.
TEST(Base64Decode, InPlaceGivesTheSameBytes) {
  std::string bytes(3'000'001, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::string clean = Base64Encode(bytes);
  std::vector<std::string> texts{
      "",  "aGVsbG8=", "aGVsbG8", "aGVs*bG8=",  "aGVs=bG8=", "=",
      "A", "AB",       "ABC",     "aGVs\nbG8=", clean,       clean.substr(0, clean.size() - 3)};
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, clean.size() / 2, clean.size() - 2}) {
    std::string faulty = clean;
    faulty[at] = '*';
    texts.push_back(faulty);
    faulty[at] = '=';
    texts.push_back(faulty);
  }
  for (const std::string& text : texts) {
    std::string inPlace = text;
    Base64DecodeInPlace(inPlace);
    EXPECT_EQ(inPlace, Base64Decode(text)) << "text of " << text.size() << " bytes: " << text.substr(0, 16);
  }
  // The loop compares the two decoders only with each other; here the result is held against the
  // original bytes.
  std::string whole = clean;
  Base64DecodeInPlace(whole);
  EXPECT_EQ(whole, bytes);
}

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::u16string> items;
};

class SplitAddressListTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAddressListTable, Items) { EXPECT_EQ(SplitAddressList(GetParam().text), GetParam().items); }

// An item ends at a comma, and what follows the last comma counts only if it is not empty: "a,b,"
// gives two items, "," one empty item and "" none. Each byte becomes one UTF-16 unit with its sign
// kept, so 0xE9, which is -23 as a signed byte, turns into 0xFFE9.
INSTANTIATE_TEST_SUITE_P(
    Split, SplitAddressListTable,
    ::testing::Values(
        SplitCase{"ThreeItems", "a,b,c", {u"a", u"b", u"c"}}, SplitCase{"EmptyMiddleItem", "a,,b", {u"a", u"", u"b"}},
        SplitCase{"LeadingComma", ",a", {u"", u"a"}}, SplitCase{"TrailingCommaAddsNothing", "a,b,", {u"a", u"b"}},
        SplitCase{"LoneComma", ",", {u""}}, SplitCase{"Empty", "", {}}, SplitCase{"SpaceKept", "a, b", {u"a", u" b"}},
        SplitCase{"CrLfKept", "192.0.2.1,192.0.2.2\r\n", {u"192.0.2.1", u"192.0.2.2\r\n"}},
        SplitCase{"HighByteSignExtended",
                  std::string("a\xE9,\x80\xFF"),
                  {std::u16string{u'a', char16_t(0xFFE9)}, std::u16string{char16_t(0xFF80), char16_t(0xFFFF)}}},
        SplitCase{"NulByteIsAnOrdinaryUnit", std::string("a\0b", 3), {std::u16string(u"a\0b", 3)}},
        SplitCase{"Ipv6", "2001:db8::1,::1", {u"2001:db8::1", u"::1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitAddressList, MillionAddressesKeepOrderAndCount) {
  const auto addresses = refserver::DocumentationAddresses(1'000'000);
  const auto items = SplitAddressList(refserver::JoinAddresses(addresses));
  ASSERT_EQ(items.size(), addresses.size());
  EXPECT_EQ(items.Wide(0), u"192.0.2.1");
  EXPECT_EQ(items.Wide(items.size() - 1), std::u16string(addresses.back().begin(), addresses.back().end()));
}

}  // namespace
}  // namespace tarnwall
