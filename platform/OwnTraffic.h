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
// Windows: a permit filter for the service's own program, by its
// application id, on the product's sublayer above the block filters; the
// mark has no meaning there.
#pragma once

#include <cstdint>

namespace tarnwall::platform {

// The mark of the service's own sockets.
inline constexpr std::uint32_t kOwnTrafficMark = 0x54570001;

}  // namespace tarnwall::platform
