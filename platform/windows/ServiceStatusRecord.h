// The portable status record and the system's SERVICE_STATUS, field for field,
// for the dispatcher (reporting) and the manager client (queries).
#pragma once

// Before <windows.h>, whose OpenService macro would rename the client's member.
#include "platform/ServiceManager.h"

#include <windows.h>

namespace tarnwall::platform::windows {

// The seven fields both records carry, as pairs (portable, system) handed to
// `each`. SERVICE_STATUS_PROCESS begins with the same seven.
template <typename Portable, typename SystemStatus, typename Each>
void ForEachStatusField(Portable& status, SystemStatus& s, Each each) {
  each(status.serviceType, s.dwServiceType);
  each(status.currentState, s.dwCurrentState);
  each(status.controlsAccepted, s.dwControlsAccepted);
  each(status.win32ExitCode, s.dwWin32ExitCode);
  each(status.serviceSpecificExitCode, s.dwServiceSpecificExitCode);
  each(status.checkPoint, s.dwCheckPoint);
  each(status.waitHint, s.dwWaitHint);
}

inline SERVICE_STATUS ToSystemStatus(const ServiceStatus& status) {
  SERVICE_STATUS s{};
  ForEachStatusField(status, s, [](const auto& portable, auto& system) { system = portable; });
  return s;
}

// SERVICE_STATUS or SERVICE_STATUS_PROCESS.
template <typename SystemStatus>
ServiceStatus FromSystemStatus(const SystemStatus& s) {
  ServiceStatus out;
  ForEachStatusField(out, s, [](auto& portable, const auto& system) { portable = system; });
  return out;
}

}  // namespace tarnwall::platform::windows
