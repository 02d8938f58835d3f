// Apart from the connection cutter, so that a program that only ignores the
// signal (the service's main) links no socket library.
#include "platform/Connection.h"

namespace tarnwall::platform {

// Windows has no broken-pipe signal: a send on a closed connection fails with
// WSAECONNRESET or WSAESHUTDOWN and nothing else happens.
void IgnoreBrokenPipeSignal() noexcept {}

struct BrokenPipeGuard::State {};
BrokenPipeGuard::BrokenPipeGuard() noexcept = default;
BrokenPipeGuard::~BrokenPipeGuard() = default;

}  // namespace tarnwall::platform
