// Has the process run out of file descriptors? A request that cannot open
// a socket or read the trusted roots fails at whatever step ran out first,
// so the log asks this before it names the step.
//
// Linux: fewer than kSpareDescriptors below the soft RLIMIT_NOFILE
// (counted in /proc/self/fd). Windows: handles have no such per-process
// limit that a request could meet; always false.
#pragma once

namespace tarnwall::platform {

// Descriptors one HTTPS request needs at most at once (socket, trusted
// roots, the deadline watch), with room to spare.
inline constexpr int kSpareDescriptors = 16;

bool DescriptorsNearlyExhausted();

}  // namespace tarnwall::platform
