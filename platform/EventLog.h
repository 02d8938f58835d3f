// The system's own log, the place administrators and their monitoring
// watch: the Application event log on Windows (event source "Tarnwall",
// registered by the installer), syslog(3) on Linux (identity "tarnwall",
// facility daemon, the event id in brackets before the text). The ids are
// the caller's (docs/operating.md lists the service's).
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwall::platform {

enum class EventLevel { Information, Warning, Error };

// Writes one event. Never raises and reports nothing: an event the system
// does not take is lost (the service's own log has the line anyway).
void WriteSystemEvent(std::uint16_t id, EventLevel level, std::string_view text) noexcept;

}  // namespace tarnwall::platform
