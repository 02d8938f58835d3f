// UTF-16 texts of the boundary turned into the UTF-8 bytes that Linux file
// names and program arguments use.
#pragma once

#include <string>
#include <string_view>

namespace tarnwall::platform {

// UTF-16 to UTF-8. A surrogate pair becomes one 4-byte sequence; a lone
// surrogate is encoded as it stands (3 bytes), so every text converts and
// nothing is dropped.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace tarnwall::platform
