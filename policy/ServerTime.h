// The cursor's bound: the server's time as the last usable Date header gave
// it, carried forward on the monotonic clock. The local clock may run ahead
// (or be set ahead); a cursor past the server's own time would skip the
// changes the server makes in between, so it never passes that bound.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnwall::policy {

// A reading of both clocks at one moment: the local clock in seconds since
// 1970, the monotonic clock in milliseconds from any origin.
struct ClockReading {
  std::int64_t wallSeconds = 0;
  std::int64_t monotonicMs = 0;
};

class ServerTime {
 public:
  // `releaseTime`: the build's release date in seconds since 1970. A Date
  // before it cannot be the server's present (a clock reset to 1970, a
  // forged header) and is ignored.
  explicit ServerTime(std::int64_t releaseTime) : releaseTime(releaseTime) {}

  // A reply's Date (seconds since 1970; none when the header was absent or
  // unreadable), read at `monotonicMs`. A usable one becomes the server time.
  void Saw(std::optional<std::int64_t> date, std::int64_t monotonicMs);
  bool Known() const { return known; }

  // The cursor for a request sent at `sent`: the local time then, but never
  // past the last server time seen plus the monotonic time elapsed between
  // that Date and `sent`, less a second (the Date's own rounding). A Date
  // read after `sent` (the reply to that very request) bounds it too, by
  // its time less the time the reply took. With no usable Date ever seen,
  // the local time alone. Never below 0: a cursor of 0 asks for the whole
  // list, which is what a time before 1970 would ask for, unannounced.
  std::int64_t Cursor(ClockReading sent) const;

 private:
  std::int64_t releaseTime;
  bool known = false;
  std::int64_t serverSeconds = 0;
  std::int64_t seenAtMs = 0;
};

}  // namespace tarnwall::policy
