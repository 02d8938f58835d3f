// The service's own connections pass its own block rules: they carry a mark
// that the packet filter accepts ahead of its drops, so the server's
// addresses need no exemption that would unblock them for every program.
//
// Linux: SO_MARK on the socket (needs CAP_NET_ADMIN in the socket's network
// namespace); the nftables backend accepts packets with kOwnTrafficMark
// before it looks addresses up.
// Windows: nothing on the socket: the filtering platform permits the
// service's program by its application id.
#pragma once

#include <cstdint>

#include "platform/Result.h"

namespace tarnwall::platform {

// The mark of the service's own packets ("twal"). One value for the socket
// and the packet filter's accept rule; chosen far from the small marks that
// routing setups commonly use.
inline constexpr std::uint32_t kOwnTrafficMark = 0x7477616C;

// Marks `socket` (a native socket handle) as the service's own, before its
// connect. kSuccess when marked (or where no mark is needed); otherwise the
// system's code (kAccessDenied without the right to set marks), the socket
// left usable and unmarked. Thread-safe; never raises.
Result MarkOwnSocket(std::uintptr_t socket) noexcept;

}  // namespace tarnwall::platform
