// How much each request may cost: the largest reply body it accepts and the
// time the whole request may take, redirects included, from the first
// connect to the last byte of the reply. A reply over its size or a request
// past its deadline is no response, like a broken connection. The figures are
// part of the wire contract (docs/wire-contract.md, "Limits").
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace tarnwall {

struct RequestLimits {
  std::size_t maxBodyBytes;
  std::chrono::milliseconds deadline;
};

// The least a reply body must bring: `bytesPerSecond` on average over any
// `window` of the request (from its start). A request that falls below it,
// a stalled one included, ends with no response.
struct MinimumRate {
  std::size_t bytesPerSecond;
  std::chrono::milliseconds window;
};

// The transport's time-outs. `connection` bounds each connect (never more
// than the time left to the request's deadline); `read` and `write` bound
// each single read and write.
struct ClientTimeouts {
  std::chrono::seconds connection{300};
  std::chrono::seconds read{5};
  std::chrono::seconds write{5};
  // For tests only: a cap on every request's deadline, so that a slow peer
  // costs a test seconds. The programs leave it unset.
  std::optional<std::chrono::milliseconds> deadlineCap;
  // The least rate of the installer download: 64 KiB/s over any 30 s, so a
  // dribbling download cannot hold the worker. Tests shorten the window.
  MinimumRate installerRate{64 * 1024, std::chrono::seconds(30)};
};

namespace limits {

using namespace std::chrono_literals;
inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// A version text is a few bytes.
inline constexpr RequestLimits kVersion{4 * kKiB, 30s};
// A small JSON object around a 32-byte key.
inline constexpr RequestLimits kPayloadKey{64 * kKiB, 30s};
// A small rich-text fragment for the panel.
inline constexpr RequestLimits kStatistics{1 * kMiB, 30s};
// Base64 of the encrypted list: 128 MiB carry 96 MiB of document, about six
// million IPv4 or three million IPv6 addresses in one full list.
inline constexpr RequestLimits kBlockList{128 * kMiB, 10min};
// The installer program.
inline constexpr RequestLimits kInstaller{256 * kMiB, 30min};

// Bytes of status line and headers accepted before the body, in every reply.
inline constexpr std::size_t kMaxHeaderBytes = 64 * kKiB;

}  // namespace limits

}  // namespace tarnwall
