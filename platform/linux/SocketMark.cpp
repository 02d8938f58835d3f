#include "platform/SocketMark.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/linux/Errno.h"

namespace tarnwall::platform {

Result MarkOwnSocket(std::uintptr_t socket) noexcept {
  const std::uint32_t mark = kOwnTrafficMark;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) return kSuccess;
  return ResultFromErrno(errno);
}

}  // namespace tarnwall::platform
