#include "platform/EventLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace tarnwall::platform {

namespace {

int PriorityOf(EventLevel level) {
  switch (level) {
    case EventLevel::Error: return LOG_ERR;
    case EventLevel::Warning: return LOG_WARNING;
    case EventLevel::Information: break;
  }
  return LOG_INFO;
}

}  // namespace

// https://man7.org/linux/man-pages/man3/syslog.3.html
void WriteSystemEvent(std::uint16_t id, EventLevel level, std::string_view text) noexcept {
  static std::once_flag opened;
  try {
    std::call_once(opened, [] { ::openlog("tarnwall", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
    const std::string line(text);
    ::syslog(PriorityOf(level), "[%u] %s", static_cast<unsigned>(id), line.c_str());
  } catch (...) {
    // No memory for the copy: the event is lost.
  }
}

}  // namespace tarnwall::platform
