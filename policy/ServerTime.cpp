#include "policy/ServerTime.h"

#include <algorithm>

namespace tarnwall::policy {

void ServerTime::Saw(std::optional<std::int64_t> date, std::int64_t monotonicMs) {
  if (!date || *date < releaseTime) return;
  known = true;
  serverSeconds = *date;
  seenAtMs = monotonicMs;
}

std::int64_t ServerTime::Cursor(ClockReading sent) const {
  std::int64_t cursor = sent.wallSeconds;
  if (known) {
    // Whole seconds elapsed, rounded toward the past in both directions.
    const std::int64_t elapsedMs = sent.monotonicMs - seenAtMs;
    const std::int64_t elapsed = elapsedMs >= 0 ? elapsedMs / 1000 : -((-elapsedMs + 999) / 1000);
    cursor = std::min(cursor, serverSeconds + elapsed - 1);
  }
  return std::max<std::int64_t>(cursor, 0);
}

}  // namespace tarnwall::policy
