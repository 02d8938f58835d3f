#include "net/BlockListDocument.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace tarnwall {

namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Some byte of `word` is zero. Exact as to whether one is: a borrow only
// spreads upwards from a byte that really is zero.
constexpr std::uint64_t HasZeroByte(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }

// Every byte of [first, last) may stand in a JSON string as itself and reads
// back as itself: ASCII from 0x20 up, no backslash. (The closing quote has
// been found already, so none lies inside.) Eight bytes per step: the lists
// run to many megabytes.
bool PlainAscii(const char* first, const char* last) {
  for (; last - first >= 8; first += 8) {
    std::uint64_t word;
    std::memcpy(&word, first, sizeof word);
    // High bit set: not ASCII. Otherwise a byte below 0x20 borrows when 0x20
    // is taken from it; a backslash is a zero byte after the exclusive or.
    const std::uint64_t bad =
        (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) | HasZeroByte(word ^ (kOnes * '\\'));
    if (bad != 0) return false;
  }
  for (; first != last; ++first) {
    const auto byte = static_cast<unsigned char>(*first);
    if (byte < 0x20 || byte >= 0x80 || byte == '\\') return false;
  }
  return true;
}

// A recogniser for the common shape of the document. Every member function
// returns false (or nothing) at the first byte it is not sure about; the
// caller then leaves the whole text to the general parser, which is the only
// one that ever reports an error.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : pos(text.data()), end(text.data() + text.size()) {}

  std::optional<Json> Document() {
    SkipWhiteSpace();
    if (!Take('{')) return std::nullopt;
    Json doc = Json::object();
    SkipWhiteSpace();
    if (!Take('}')) {
      for (;;) {
        std::string key;
        if (!String(key)) return std::nullopt;
        SkipWhiteSpace();
        if (!Take(':')) return std::nullopt;
        SkipWhiteSpace();
        Json value;
        if (!Value(value)) return std::nullopt;
        // The general parser also assigns through operator[]: the last of
        // duplicate keys wins.
        doc[std::move(key)] = std::move(value);
        SkipWhiteSpace();
        if (Take('}')) break;
        if (!Take(',')) return std::nullopt;
        SkipWhiteSpace();
      }
    }
    SkipWhiteSpace();
    if (pos != end) return std::nullopt;
    return doc;
  }

 private:
  bool Take(char c) {
    if (pos == end || *pos != c) return false;
    ++pos;
    return true;
  }

  void SkipWhiteSpace() {
    while (pos != end && (*pos == ' ' || *pos == '\t' || *pos == '\n' || *pos == '\r')) ++pos;
  }

  bool Value(Json& out) {
    if (pos == end) return false;
    switch (*pos) {
      case '"': {
        std::string text;
        if (!String(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return Literal("true", Json(true), out);
      case 'f': return Literal("false", Json(false), out);
      case 'n': return Literal("null", Json(nullptr), out);
      default: return Integer(out);
    }
  }

  bool String(std::string& out) {
    if (!Take('"')) return false;
    const void* quote = std::memchr(pos, '"', static_cast<std::size_t>(end - pos));
    if (quote == nullptr) return false;
    const char* close = static_cast<const char*>(quote);
    if (!PlainAscii(pos, close)) return false;
    out.assign(pos, close);
    pos = close + 1;
    return true;
  }

  bool Literal(std::string_view word, Json value, Json& out) {
    if (static_cast<std::size_t>(end - pos) < word.size() || std::memcmp(pos, word.data(), word.size()) != 0) {
      return false;
    }
    pos += word.size();
    out = std::move(value);
    return true;
  }

  // An integer as the general parser types it: unsigned when it has no
  // minus sign, signed otherwise ("-0" included). What does not fit 64 bits,
  // and any fraction or exponent, is left to the general parser (the byte
  // after the digits is no separator, so the caller gives up).
  bool Integer(Json& out) {
    const bool negative = Take('-');
    if (pos == end || *pos < '0' || *pos > '9') return false;
    std::uint64_t magnitude = 0;
    if (*pos == '0') {
      ++pos;  // a leading zero stands alone; "01" fails at the separator
    } else {
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      for (; pos != end && *pos >= '0' && *pos <= '9'; ++pos) {
        const auto digit = static_cast<std::uint64_t>(*pos - '0');
        if (magnitude > (kMax - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
      }
    }
    if (!negative) {
      out = magnitude;
      return true;
    }
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > kMinMagnitude) return false;
    out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return true;
  }

  const char* pos;
  const char* end;
};

}  // namespace

std::optional<Json> ParseCommonDocumentShape(std::string_view text) { return FastReader(text).Document(); }

Json ParseBlockListDocument(std::string_view text) {
  if (auto doc = ParseCommonDocumentShape(text)) return std::move(*doc);
  return Json::parse(text);
}

}  // namespace tarnwall
