#include "platform/SocketMark.h"

namespace tarnwall::platform {

// The permit filter matches the service's program, not its sockets.
Result MarkOwnSocket(std::uintptr_t) noexcept { return kSuccess; }

}  // namespace tarnwall::platform
