#include "platform/AddressText.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace tarnwall::platform {

bool ParseAddressText(AddressFamily family, const std::u16string& text, std::array<std::uint8_t, 16>& bytes) {
  // Address texts are plain ASCII; anything else (and NUL) is no address.
  // The longest IPv6 text is 45 characters.
  if (text.empty() || text.size() > 64) return false;
  char narrow[65];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit == 0 || unit > 0x7F) return false;
    narrow[i] = static_cast<char>(unit);
  }
  narrow[text.size()] = '\0';
  std::array<std::uint8_t, 16> parsed{};
  const int af = family == AddressFamily::kInet ? AF_INET : AF_INET6;
  if (::inet_pton(af, narrow, parsed.data()) != 1) return false;
  const std::size_t length = family == AddressFamily::kInet ? 4 : 16;
  std::copy_n(parsed.begin(), length, bytes.begin());
  return true;
}

}  // namespace tarnwall::platform
