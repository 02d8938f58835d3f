// Netlink pieces shared by the backend's batches (NftPacketFilter.cpp) and
// its checks (NftCheck.cpp): owners of libnftnl objects, socket buffer
// sizes, and the loop that reads a request's answers.
#pragma once

#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <optional>

#include "platform/linux/nftables/NftPacketFilter.h"

namespace tarnwall::platform::nft {

// Deleter of a libnftnl object: std::unique_ptr<nftnl_set, Freer<nftnl_set_free>>.
template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

// Sets a socket buffer (SO_SNDBUF or SO_RCVBUF) to `bytes`: through the
// forcing option (SO_SNDBUFFORCE, SO_RCVBUFFORCE), which passes the system's
// limit where the process may, and otherwise as far as the limit allows.
inline void SetSocketBuffer(int fd, int forceOption, int option, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, forceOption, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  }
}

// Reads and drops whatever is queued on the socket (answers to an earlier
// request that were not read in full), also past a receive buffer that
// overflowed.
inline void DropQueuedAnswers(int fd, char* buffer, std::size_t size) {
  while (::recv(fd, buffer, size, MSG_DONTWAIT) >= 0 || errno == ENOBUFS) {
  }
}

// Reads answers from `socket` into `buffer` and hands each message to
// answer(header), until it returns a result, which is returned. A failed
// receive returns its code (an overflowed receive buffer, ENOBUFS, too).
template <typename Answer>
Result ReceiveAnswers(mnl_socket* socket, char* buffer, std::size_t size, Answer&& answer) {
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NetlinkResultFromErrno(errno);
    int remaining = static_cast<int>(n);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); mnl_nlmsg_ok(header, remaining);
         header = mnl_nlmsg_next(header, &remaining)) {
      if (const std::optional<Result> result = answer(header)) return *result;
    }
  }
}

}  // namespace tarnwall::platform::nft
