/*
 * Reads the program's path and computer name from the host, and turns version text into number
 * lists that can be ordered. A piece that fails to convert raises out of the split, so callers get
 * no partial list.
 */
#include "common/HostHelpers.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "platform/Host.h"

namespace tarnwall {

std::u16string ExecutablePath() {
  std::u16string buffer(260, u'\0');
  std::uint32_t length = platform::ModuleFileName(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  // A length equal to the buffer size means the path may be cut, so the buffer grows from 260 to
  // 520 and so on; zero ends the loop and gives an empty path.
  while (length == buffer.size()) {
    buffer.resize(buffer.size() * 2, u'\0');
    length = platform::ModuleFileName(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  }
  buffer.resize(length);
  return buffer;
}

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::int32_t ConvertPiece(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && IsSpace(piece[i])) ++i;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
  const std::size_t digits = i;
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
    // Adding stops past 2147483648, so a long run of digits cannot overflow the 64-bit value. That
    // limit is one above the maximum to let "-2147483648" through; the range check below refuses
    // it without the minus.
    if (!overflow) {
      value = value * 10 + (piece[i] - '0');
      overflow = value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    }
  }
  if (i == digits) throw std::invalid_argument("invalid stoi argument");
  if (negative) value = -value;
  if (overflow || value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min()) {
    throw std::out_of_range("stoi argument out of range");
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::vector<std::int32_t> SplitVersion(std::string_view text) {
  std::vector<std::int32_t> numbers;
  std::size_t position = 0;
  // "2.1.14" gives 2 and 1 here and 14 after the loop; empty text or a trailing dot leaves an
  // empty last piece, which raises.
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', position)) {
    numbers.push_back(ConvertPiece(text.substr(position, dot - position)));
    position = dot + 1;
  }
  numbers.push_back(ConvertPiece(text.substr(position)));
  return numbers;
}

std::strong_ordering CompareVersions(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  // So 2.10 is above 2.9, and 2.1 is below 2.1.0.
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

std::string HostQuerySuffix(std::string_view version, const std::optional<std::string>& computerName) {
  std::string suffix;
  // An empty name that is present still writes "&name=".
  if (computerName) suffix = "&name=" + *computerName;
  suffix += "&version=";
  suffix += version;
  return suffix;
}

std::string HostQuerySuffix(std::string_view version) { return HostQuerySuffix(version, platform::ComputerName()); }

}  // namespace tarnwall
