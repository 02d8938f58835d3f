// Name resolution as the HTTPS client's connect does it, for the one use that
// needs the answer itself: the addresses of the API server, which the filter
// engine must never block.
//
// Linux: getaddrinfo(3); Windows: getaddrinfo (Winsock). Any family, stream
// sockets, the system's resolver order.
#pragma once

#include <string>
#include <vector>

namespace tarnwall::platform {

// The addresses `host` resolves to, as numeric texts (an address literal
// gives itself); empty when it does not resolve. Blocks as the resolver does.
std::vector<std::string> ResolveHostAddresses(const std::string& host);

}  // namespace tarnwall::platform
