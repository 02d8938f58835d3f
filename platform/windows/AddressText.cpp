#include "platform/AddressText.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace tarnwall::platform {

bool ParseAddressText(AddressFamily family, const std::u16string& text, std::array<std::uint8_t, 16>& bytes) {
  // InetPtonW reads up to the first NUL; a text with an inner NUL is no address.
  if (text.find(u'\0') != std::u16string::npos) return false;
  std::array<std::uint8_t, 16> parsed{};
  const INT af = family == AddressFamily::kInet ? AF_INET : AF_INET6;
  if (::InetPtonW(af, reinterpret_cast<PCWSTR>(text.c_str()), parsed.data()) != 1) return false;
  const std::size_t length = family == AddressFamily::kInet ? 4 : 16;
  std::copy_n(parsed.begin(), length, bytes.begin());
  return true;
}

}  // namespace tarnwall::platform
