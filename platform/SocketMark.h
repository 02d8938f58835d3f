// The service's own connections (to its API server, its vendor host and its
// update downloads) must pass the block filters it keeps: a listed server
// address would otherwise cut the service off from the list that could
// unblock it. No address is exempted for that; the service's own sockets are
// recognised instead.
//
// Linux: the socket mark (SO_MARK, which needs CAP_NET_ADMIN, so no other
// unprivileged program can wear it) set on every socket the service opens
// for itself; the packet filter's output chain accepts packets with this
// mark before its drops, and its input chain accepts packets that belong to
// a socket with this mark (the replies), before its drops.
// Windows: nothing on the socket: a permit filter for the service's own
// program, by its application id, on the product's sublayer above the block
// filters; the mark has no meaning there.
#pragma once

#include <cstdint>

#include "platform/Result.h"

namespace tarnwall::platform {

// The mark of the service's own packets ("twal"). One value for the socket
// and the packet filter's accept rules; chosen far from the small marks that
// routing setups commonly use.
inline constexpr std::uint32_t kOwnTrafficMark = 0x7477616C;

// Marks `socket` (a native socket handle) as the service's own, before its
// connect. kSuccess when marked (or where no mark is needed); otherwise the
// system's code (kAccessDenied without the right to set marks), the socket
// left usable and unmarked. Thread-safe; never raises.
Result MarkOwnSocket(std::uintptr_t socket) noexcept;

}  // namespace tarnwall::platform
