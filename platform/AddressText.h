// Address parsing, the InetPtonW / inet_pton boundary.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwall::platform {

// Address families with the Windows numbering (AF_INET 2, AF_INET6 23); the
// Linux backend translates them.
enum class AddressFamily : std::uint16_t { kInet = 2, kInet6 = 23 };

// The longest address text is 45 characters; a longer text is never parsed.
inline constexpr std::size_t kLongestAddressText = 64;

// Parses the byte text `text` (ASCII or UTF-8; a byte above 0x7F belongs to
// no address) as an address of `family`, as InetPtonW does: the whole text
// must be the address (no prefix, no blank, no scope, no trailing
// character). Returns true and fills the first 4 (kInet) or 16 (kInet6)
// bytes of `bytes` in network byte order; false leaves `bytes` untouched. A
// text holding a NUL byte, and one longer than kLongestAddressText, is no
// address on either system (InetPtonW would stop reading at the NUL and
// accept the text before it).
bool ParseAddressText(AddressFamily family, std::string_view text, std::array<std::uint8_t, 16>& bytes);

namespace address_text_detail {
// The common part of the two systems' ParseAddressText: `parse(family, text,
// out)` is the system parser, reading a NUL-terminated text of `Unit`s and
// writing 4 or 16 bytes to `out`. The text is copied to the stack with its
// end marked, each byte one unit. A text that cannot be an address whatever
// the system parser says (empty, longer than kLongestAddressText, holding a
// NUL or a byte above 0x7F) never reaches it.
template <typename Unit, typename Parse>
bool ParseWith(AddressFamily family, std::string_view text, std::array<std::uint8_t, 16>& bytes, Parse&& parse) {
  if (text.empty() || text.size() > kLongestAddressText) return false;
  Unit terminated[kLongestAddressText + 1];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0 || byte > 0x7F) return false;
    terminated[i] = static_cast<Unit>(byte);
  }
  terminated[text.size()] = Unit{0};
  std::array<std::uint8_t, 16> parsed{};
  if (!parse(family, static_cast<const Unit*>(terminated), parsed.data())) return false;
  const std::size_t length = family == AddressFamily::kInet ? 4 : 16;
  std::copy_n(parsed.begin(), length, bytes.begin());
  return true;
}
}  // namespace address_text_detail

}  // namespace tarnwall::platform
