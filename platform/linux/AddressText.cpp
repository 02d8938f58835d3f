/*
 * Parses numeric IPv4 and IPv6 text by plugging the system's inet_pton into the shared ParseWith
 * template.
 */
#include "platform/AddressText.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace tarnwall::platform {

bool ParseAddressText(AddressFamily family, std::string_view text, std::array<std::uint8_t, 16>& bytes) {
  return address_text_detail::ParseWith<char>(
      family, text, bytes, [](AddressFamily f, const char* terminated, void* out) {
        // inet_pton returns 0 for malformed text and -1 for an unsupported family.
        return ::inet_pton(f == AddressFamily::kInet ? AF_INET : AF_INET6, terminated, out) == 1;
      });
}

}  // namespace tarnwall::platform
