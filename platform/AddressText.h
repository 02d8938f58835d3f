// Address parsing, the InetPtonW / inet_pton boundary.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tarnwall::platform {

// Address families with the Windows numbering (AF_INET 2, AF_INET6 23); the
// Linux backend translates them.
enum class AddressFamily : std::uint16_t { kInet = 2, kInet6 = 23 };

// Parses `text` as an address of `family`, as InetPtonW does: the whole text
// must be the address (no prefix, no blank, no scope, no trailing character).
// Returns true and fills the first 4 (kInet) or 16 (kInet6) bytes of `bytes`
// in network byte order; false leaves `bytes` untouched.
// A text holding a NUL unit is no address on either system (InetPtonW would
// stop reading at the NUL and accept the text before it).
bool ParseAddressText(AddressFamily family, const std::u16string& text, std::array<std::uint8_t, 16>& bytes);

}  // namespace tarnwall::platform
