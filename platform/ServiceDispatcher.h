// The dispatcher side of a service: what a service process needs to connect
// to the service manager, receive its controls and report its status.
//
// Windows: advapi32 (StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW,
// SetServiceStatus). Linux: the host service manager of
// platform/linux/service-manager, whose dispatcher finds its hand-shake in
// the environment of a process that the manager started, serves the
// service's control socket and writes its status record.
//
// The service host gets a ServiceDispatcher handed to it, so tests run the
// whole start and stop sequence against a double.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Result.h"
#include "platform/ServiceManager.h"

namespace tarnwall::platform {

// The service main function: argument count and vector as the manager hands
// them over; argv[0] is the service's name. The vector stays valid for the
// life of the process.
using ServiceMainFunction = void (*)(std::uint32_t argc, char16_t** argv);

// The extended control handler: control code, event type, event data and the
// context given at registration. Returns a Win32-style code.
using ServiceControlHandlerFunction = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                                        void* context);

// Opaque status handle (SERVICE_STATUS_HANDLE); null means none.
struct ServiceStatusHandleTag;
using ServiceStatusHandle = ServiceStatusHandleTag*;

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;

  // Runs the dispatcher with a one-entry service table (`serviceName`,
  // `serviceMain`). Blocks on the calling thread, on which the control
  // handler is then called, until the service has reported
  // SERVICE_STOPPED and the manager has the answer of the handler call that
  // reported it; returns kSuccess then, and the process may end at once. Returns at once with the error
  // when the process cannot connect to the manager:
  // kFailedServiceControllerConnect (1063) for a program started by hand.
  virtual Result RunDispatcher(const char16_t* serviceName, ServiceMainFunction serviceMain) = 0;

  // Registers the control handler of the running service; null with
  // `error` set on failure. Call from the service main function.
  virtual ServiceStatusHandle RegisterControlHandler(const char16_t* serviceName, ServiceControlHandlerFunction handler,
                                                     void* context, Result& error) = 0;

  // Reports `status` to the manager.
  virtual Result SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;

  // How many unexpected ends in a row came before this start (the manager
  // restarting the service by its failure actions, or a start after one);
  // 0 after a stop, at boot, or where the manager does not tell. Valid once
  // the dispatcher runs.
  virtual std::uint32_t UnexpectedEndsBeforeStart() const { return 0; }
};

// The system's dispatcher (the host service manager's on Linux).
std::unique_ptr<ServiceDispatcher> MakeSystemServiceDispatcher();

}  // namespace tarnwall::platform
