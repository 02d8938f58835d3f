#include "platform/AddressText.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tarnwall::platform {

bool ParseAddressText(AddressFamily family, std::string_view text, std::array<std::uint8_t, 16>& bytes) {
  // InetPtonW, the parser the service has always used, reads UTF-16: the
  // ASCII bytes are widened unit for unit.
  return address_text_detail::ParseWith<WCHAR>(family, text, bytes, [](AddressFamily f, PCWSTR terminated, PVOID out) {
    return ::InetPtonW(f == AddressFamily::kInet ? AF_INET : AF_INET6, terminated, out) == 1;
  });
}

}  // namespace tarnwall::platform
