// Which of a process's sockets is the nftables backend's: a netfilter
// netlink socket bound to no group (the session's own) or bound to one (its
// listener). For the programs that act on the service's own socket from
// outside, as an intruder with a duplicate of it would.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>

namespace tarnwall::test {

inline bool IsNetfilterSocket(int fd, bool listener) {
  int protocol = -1;
  socklen_t length = sizeof protocol;
  sockaddr_nl address{};
  socklen_t addressLength = sizeof address;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == NETLINK_NETFILTER &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
         address.nl_family == AF_NETLINK && (address.nl_groups != 0) == listener;
}

}  // namespace tarnwall::test
