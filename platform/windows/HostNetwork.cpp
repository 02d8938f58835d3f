#include "platform/HostNetwork.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// After the three above, whose types it uses.
#include <iphlpapi.h>

#include <vector>

namespace tarnwall::platform {

namespace {

std::string Text(const SOCKET_ADDRESS& address) {
  if (address.lpSockaddr == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.lpSockaddr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.lpSockaddr);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return {};
  } else if (address.lpSockaddr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return {};
  } else {
    return {};
  }
  return text;
}

}  // namespace

HostNetwork ReadHostNetwork() {
  // https://learn.microsoft.com/windows/win32/api/iphlpapi/nf-iphlpapi-getadaptersaddresses
  // The buffer the documentation recommends to start with (15 KB), grown as
  // the call asks; a few tries, since adapters may come while it runs.
  constexpr ULONG kFlags =
      GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = 15 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result =
        GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  HostNetwork network;
  if (result != NO_ERROR) return network;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* dns = adapter->FirstDnsServerAddress; dns != nullptr; dns = dns->Next) {
      if (std::string text = Text(dns->Address); !text.empty()) network.resolvers.push_back(std::move(text));
    }
    for (auto* gateway = adapter->FirstGatewayAddress; gateway != nullptr; gateway = gateway->Next) {
      if (std::string text = Text(gateway->Address); !text.empty()) network.gateways.push_back(std::move(text));
    }
  }
  return network;
}

}  // namespace tarnwall::platform
