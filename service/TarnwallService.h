// The protection service's host: the process entry, the service main
// function, the control handler and the service object that carries the
// status record and runs the one worker thread.
//
// Start: ServiceMain registers the handler, reports START_PENDING (check
// point 1), starts the worker through OnStart and reports RUNNING (check
// point 0). Stop, the only control accepted: STOP_PENDING (check point 1),
// OnStop clears `running`, STOPPED (check point 0) at once, without waiting
// for the worker; the dispatcher then returns and the process ends. Every
// wait hint is 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "BuildSettings.h"
#include "platform/ServiceDispatcher.h"
#include "platform/ServiceManager.h"

namespace tarnwall {

// The name under which the service is registered; the panel opens it by the
// same build setting.
inline constexpr char16_t kServiceName[] = u"" TARNWALL_SERVICE_NAME;

// The service's own exit codes, reported with win32ExitCode 1066
// (ERROR_SERVICE_SPECIFIC_ERROR) in serviceSpecificExitCode.
// The filter session could not be opened at start: the service protects
// nothing, so it stops rather than pass for running, and the manager's
// failure actions start it again.
inline constexpr std::uint32_t kExitNoFilterSession = 1;

struct WorkerEnvironment;

class TarnwallService {
 public:
  // `name` is the first element of the manager's argument vector; it is not
  // copied and must outlive the object (the manager's block does).
  explicit TarnwallService(const char16_t* name);
  TarnwallService(const TarnwallService&) = delete;
  TarnwallService& operator=(const TarnwallService&) = delete;
  virtual ~TarnwallService();

  // Sets `running` and starts the worker thread, detached. The arguments are
  // ignored. When no thread can be made, `running` is false again on return:
  // a service without its worker protects nothing and must not pass for
  // running.
  virtual void OnStart(std::uint32_t argc, char16_t** argv);
  // Clears `running`; neither signals nor waits for the worker.
  virtual void OnStop();

  // Reports STOPPED with win32ExitCode 1066 and `code` as the service's own,
  // and clears `running`; a RUNNING not yet reported is then never reported.
  // Any thread.
  void StopWithError(std::uint32_t code);

  const char16_t* serviceName;
  platform::ServiceStatusHandle statusHandle = nullptr;
  platform::ServiceStatus status;
  std::atomic<bool> running{false};
  // Orders the reports of the start, the worker and the control handler.
  std::mutex reportMutex;
  bool stoppedWithError = false;
};

// The worker thread's body, which OnStart runs. Returns once it sees
// `service.running` false, or at once after StopWithError when the worker
// could not open its filter session. The program's runs the synchronisation
// worker (ServiceWorker.cpp); a check of the host alone links a body of its
// own in that file's place.
void RunServiceWorker(TarnwallService& service);

// The service main function handed to the dispatcher. Creates the one
// TarnwallService, which is never freed.
void ServiceMain(std::uint32_t argc, char16_t** argv);

// The extended control handler; `context` is the TarnwallService. Stop runs
// the stop sequence and answers 0; every other code answers 120
// (ERROR_CALL_NOT_IMPLEMENTED) and changes nothing.
std::uint32_t ServiceControlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context);

// The worker's first line when the manager started the service again after
// unexpected ends ("Service started after an unexpected end (2 in a row)");
// empty after a stop or a boot.
std::string StartNote();

// The process entry: runs `dispatcher` with the table ("Tarnwall",
// ServiceMain). When it cannot run, writes "Failed to run service. Error: "
// and the code to `errors` and returns 1; a program started by hand (1063)
// also learns how a service is started. Returns 0 once the dispatcher ends.
// ServiceMain and the handler use `dispatcher` from then on, so it must
// outlive the process's service work.
int RunServiceProgram(platform::ServiceDispatcher& dispatcher, std::wostream& errors);

// How OnStart gets its worker thread: the starter runs `body` on a new,
// detached thread and returns false when it cannot make one. The system's
// starter uses std::thread; tests put their own to watch or refuse the
// start. Passing an empty function restores the system's. Not thread-safe:
// set it before any service starts.
using WorkerThreadStarter = std::function<bool(std::function<void()> body)>;
void SetWorkerThreadStarter(WorkerThreadStarter starter);

// Where RunServiceWorker's worker gets its environment: SystemWorkerEnvironment,
// unless a test sets its own (doubles and a temporary directory). Passing an
// empty function restores the system's. Not thread-safe: set it before any
// service starts.
using WorkerEnvironmentFactory = std::function<WorkerEnvironment()>;
void SetWorkerEnvironmentFactory(WorkerEnvironmentFactory factory);

}  // namespace tarnwall
