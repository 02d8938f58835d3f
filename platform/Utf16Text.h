// UTF-16 texts of the boundary turned into the UTF-8 bytes that Linux file
// names and program arguments use, and back.
#pragma once

#include <string>
#include <string_view>

namespace tarnwall::platform {

// UTF-16 to UTF-8. A surrogate pair becomes one 4-byte sequence; a lone
// surrogate is encoded as it stands (3 bytes), so every text converts and
// nothing is dropped.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16, the inverse of the above for what it writes; a byte that
// starts no valid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace tarnwall::platform
