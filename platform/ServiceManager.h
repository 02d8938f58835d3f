// The service manager client: what the control panel (and the host service
// manager's CLI) needs to find, query, start and stop a service by name.
//
// Windows: advapi32 (OpenSCManagerW, OpenServiceW, QueryServiceStatus,
// StartServiceW, ControlService, CloseServiceHandle, CreateServiceW,
// DeleteService). Linux: the host service manager of
// platform/linux/service-manager.
//
// Every operation returns a Win32-style code (platform/Result.h): 0 success,
// 5 access denied, 1060 no such service, ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace tarnwall::platform {

// The seven fields of a service status record, in the order of the system's.
struct ServiceStatus {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

// Controls accepted (SERVICE_ACCEPT_*), with the system's values.
inline constexpr std::uint32_t kServiceAcceptStop = 0x01;
inline constexpr std::uint32_t kServiceAcceptPauseContinue = 0x02;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x04;
inline constexpr std::uint32_t kServiceAcceptParamChange = 0x08;
inline constexpr std::uint32_t kServiceAcceptNetBindChange = 0x10;

// Control codes (SERVICE_CONTROL_*), with the system's values; 128 to 255
// are the service's own.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlParamChange = 6;
inline constexpr std::uint32_t kServiceControlNetBindAdd = 7;
inline constexpr std::uint32_t kServiceControlNetBindRemove = 8;
inline constexpr std::uint32_t kServiceControlNetBindEnable = 9;
inline constexpr std::uint32_t kServiceControlNetBindDisable = 10;
inline constexpr std::uint32_t kServiceControlUserFirst = 128;
inline constexpr std::uint32_t kServiceControlUserLast = 255;

// Access rights, with the system's values.
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kManagerQueryLockStatus = 0x0010;
inline constexpr std::uint32_t kManagerModifyBootConfig = 0x0020;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;
inline constexpr std::uint32_t kManagerAllAccess = 0xF003F;
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;
inline constexpr std::uint32_t kServiceEnumerateDependents = 0x0008;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kServiceDelete = 0x10000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;

// Start types (SERVICE_AUTO_START, SERVICE_DEMAND_START, SERVICE_DISABLED)
// and recovery action types (SC_ACTION_NONE, SC_ACTION_RESTART), with the
// system's values.
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
inline constexpr std::uint32_t kActionNone = 0;
inline constexpr std::uint32_t kActionRestart = 1;

// SC_ACTION: what the manager does after a failure, and after how long.
struct ServiceRecoveryAction {
  std::uint32_t type = kActionNone;
  std::uint32_t delayMs = 0;
};

// What a registration carries beyond its program: ChangeServiceConfigW's
// start type and display name, and ChangeServiceConfig2W's description
// (SERVICE_CONFIG_DESCRIPTION), failure actions (SERVICE_CONFIG_FAILURE_ACTIONS:
// the n-th failure within `resetPeriodSeconds` of the first takes action n,
// the last one repeating) and SERVICE_CONFIG_FAILURE_ACTIONS_FLAG (a service
// that stops reporting a non-zero exit code failed too, not only one whose
// process ended without reporting that it stopped).
struct ServiceConfig {
  std::uint32_t startType = kServiceDemandStart;
  std::u16string displayName;
  std::u16string description;
  std::uint32_t resetPeriodSeconds = 0;
  std::vector<ServiceRecoveryAction> actions;
  bool failureActionsOnNonCrash = false;
};

// Whether the manager would start a service again after a failure, as the
// host service manager tells it (the system's own manager always would, so
// its client does not answer): kNone when the registration has no restart
// action or nothing has failed, kOn while something watches the running
// service, kRestartPending while a restart waits its delay, kOff when the
// service runs or has failed and nothing watches it any more.
struct RecoveryState {
  enum State : std::uint32_t { kNone, kOn, kRestartPending, kOff };
  State state = kNone;
  std::uint32_t failuresInRow = 0;  // unexpected ends since the last start by hand
  std::uint32_t delayMs = 0;        // of the pending restart
};

// An open manager or service handle. Move-only; closing is the owner's
// destructor (CloseServiceHandle).
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
};

class ServiceManagerClient {
 public:
  virtual ~ServiceManagerClient() = default;

  // The local manager with the given access; null with `error` set on failure.
  virtual std::unique_ptr<ServiceHandle> OpenManager(std::uint32_t access, Result& error) = 0;
  virtual std::unique_ptr<ServiceHandle> OpenService(ServiceHandle& manager, const std::u16string& name,
                                                     std::uint32_t access, Result& error) = 0;
  virtual Result QueryStatus(ServiceHandle& service, ServiceStatus& status) = 0;
  virtual Result Start(ServiceHandle& service) = 0;
  // Sends a control code. `status` receives the service's status after a
  // success, and its latest status after kInvalidServiceControl,
  // kServiceCannotAcceptControl or kServiceNotActive (as ControlService);
  // after any other failure `status` is left as it was.
  virtual Result Control(ServiceHandle& service, std::uint32_t control, ServiceStatus& status) = 0;
  // Registers an own-process service whose program is `binary`.
  virtual Result Create(ServiceHandle& manager, const std::u16string& name, const std::filesystem::path& binary) = 0;
  virtual Result Delete(ServiceHandle& service) = 0;

  // Sets the registration's start type, display name, description and
  // recovery (needs kServiceChangeConfig), and reads them back (needs
  // kServiceQueryConfig). Managers that keep none answer kCallNotImplemented.
  virtual Result Configure(ServiceHandle& service, const ServiceConfig& config) {
    (void)service;
    (void)config;
    return kCallNotImplemented;
  }
  virtual Result QueryConfig(ServiceHandle& service, ServiceConfig& config) {
    (void)service;
    (void)config;
    return kCallNotImplemented;
  }

  // The status and the process id of the running service (0 when it runs
  // in no process), as QueryServiceStatusEx. Needs query access. Managers
  // that cannot tell answer kCallNotImplemented.
  virtual Result QueryStatusProcess(ServiceHandle& service, ServiceStatus& status, std::uint32_t& processId) {
    (void)service;
    (void)status;
    processId = 0;
    return kCallNotImplemented;
  }

  // The recovery of the service (needs query access); managers that cannot
  // tell answer kCallNotImplemented.
  virtual Result QueryRecovery(ServiceHandle& service, RecoveryState& recovery) {
    (void)service;
    recovery = {};
    return kCallNotImplemented;
  }

  // The names of every registered service, for a manager that starts the
  // automatic ones itself (`tarnwall-sc boot`); the system's own manager
  // does that at boot and answers kCallNotImplemented.
  virtual Result EnumerateServices(ServiceHandle& manager, std::vector<std::u16string>& names) {
    (void)manager;
    names.clear();
    return kCallNotImplemented;
  }

  // What the last failed call of this client knew beyond its code (which
  // path a start did not trust, whether a timed-out control was withdrawn);
  // empty when it knew nothing more.
  virtual std::string LastErrorDetail() const { return {}; }
};

// The system's service manager (the host service manager on Linux).
std::unique_ptr<ServiceManagerClient> MakeSystemServiceManagerClient();

}  // namespace tarnwall::platform
