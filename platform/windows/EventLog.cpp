#include "platform/EventLog.h"

#include <windows.h>

#include <string>

#include "platform/Utf16Text.h"

namespace tarnwall::platform {

namespace {

WORD TypeOf(EventLevel level) {
  switch (level) {
    case EventLevel::Error: return EVENTLOG_ERROR_TYPE;
    case EventLevel::Warning: return EVENTLOG_WARNING_TYPE;
    case EventLevel::Information: break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// The process's one handle on the event source, opened at the first event
// and held until the process ends (the system closes it then).
HANDLE Source() {
  static const HANDLE source = ::RegisterEventSourceW(nullptr, L"Tarnwall");
  return source;
}

}  // namespace

// https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-reporteventw
// The message file the installer registers (the service's own program)
// gives every id the text "%1": the line itself.
void WriteSystemEvent(std::uint16_t id, EventLevel level, std::string_view text) noexcept {
  try {
    const HANDLE source = Source();
    if (source == nullptr) return;
    const std::u16string wide = Utf8ToUtf16(text);
    const std::wstring line(wide.begin(), wide.end());
    LPCWSTR strings[] = {line.c_str()};
    ::ReportEventW(source, TypeOf(level), 0, id, nullptr, 1, 0, strings, nullptr);
  } catch (...) {
    // No memory for the text: the event is lost.
  }
}

}  // namespace tarnwall::platform
