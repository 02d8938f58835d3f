/*
 * Looks up a host name and returns its IPv4 and IPv6 addresses as numeric text, in the resolver's
 * order. An empty name and a failed lookup both give an empty list.
 */
#include "platform/Resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace tarnwall::platform {

std::vector<std::string> ResolveHostAddresses(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, the resolver would return an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (a->ai_family == AF_INET) address = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) address = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (address == nullptr || ::inet_ntop(a->ai_family, address, text, sizeof text) == nullptr) continue;
    // A linear search drops repeats yet keeps the order, which a set would lose.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

}  // namespace tarnwall::platform
