// The service's state lines, passed on to the system's log (the Application
// event log on Windows, syslog on Linux) with an event id each, so that
// monitoring that watches the system's log sees what the service's own log
// says. The ids are documented in docs/operating.md and never reused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/EventLog.h"

namespace tarnwall {

struct StateEvent {
  std::uint16_t id;
  platform::EventLevel level;
};

// The event a log line reports, by the text it begins with; nothing for a
// line that reports no state (a cycle's summary, an error of one cycle).
std::optional<StateEvent> StateEventOf(std::string_view message);

// The log's line observer of the service (SetLogLineObserver): a state
// line also becomes an event of the system's log.
void PassStateLineToSystemLog(const std::string& message) noexcept;

}  // namespace tarnwall
