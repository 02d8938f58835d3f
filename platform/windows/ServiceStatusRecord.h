// The portable status record and the system's SERVICE_STATUS, field for field,
// for the dispatcher (reporting) and the manager client (queries).
#pragma once

// Before <windows.h>, whose OpenService macro would rename the client's member.
#include "platform/ServiceManager.h"

#include <windows.h>

namespace tarnwall::platform::windows {

inline SERVICE_STATUS ToSystemStatus(const ServiceStatus& status) {
  SERVICE_STATUS s{};
  s.dwServiceType = status.serviceType;
  s.dwCurrentState = status.currentState;
  s.dwControlsAccepted = status.controlsAccepted;
  s.dwWin32ExitCode = status.win32ExitCode;
  s.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
  s.dwCheckPoint = status.checkPoint;
  s.dwWaitHint = status.waitHint;
  return s;
}

// SERVICE_STATUS or SERVICE_STATUS_PROCESS: both begin with the same seven
// fields.
template <typename SystemStatus>
ServiceStatus FromSystemStatus(const SystemStatus& s) {
  ServiceStatus out;
  out.serviceType = s.dwServiceType;
  out.currentState = s.dwCurrentState;
  out.controlsAccepted = s.dwControlsAccepted;
  out.win32ExitCode = s.dwWin32ExitCode;
  out.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
  out.checkPoint = s.dwCheckPoint;
  out.waitHint = s.dwWaitHint;
  return out;
}

}  // namespace tarnwall::platform::windows
