#include "service/TarnwallService.h"

#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "common/ProtectedLiteral.h"

namespace tarnwall {

namespace {

using namespace platform;

// Set by the entry point before the dispatcher runs; read by ServiceMain and
// the handler, which the dispatcher calls afterwards.
ServiceDispatcher* activeDispatcher = nullptr;
// Unexpected ends in a row before this start, as the manager tells it.
std::uint32_t unexpectedEnds = 0;

bool StartSystemThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

WorkerThreadStarter& Starter() {
  static WorkerThreadStarter starter = StartSystemThread;
  return starter;
}

void Report(TarnwallService& service) { activeDispatcher->SetStatus(service.statusHandle, service.status); }

void SetState(TarnwallService& service, std::uint32_t state) {
  service.status.currentState = state;
  service.status.win32ExitCode = 0;
  service.status.waitHint = 0;
}

}  // namespace

TarnwallService::TarnwallService(const char16_t* name) : serviceName(name) {
  status.serviceType = kServiceWin32OwnProcess;
  status.currentState = kServiceStopped;
  status.controlsAccepted = kServiceAcceptStop;
  status.win32ExitCode = 0;
  status.serviceSpecificExitCode = 0;
  status.checkPoint = 0;
  status.waitHint = 0;
}

TarnwallService::~TarnwallService() = default;

void TarnwallService::OnStart(std::uint32_t /*argc*/, char16_t** /*argv*/) {
  running = true;
  if (!Starter()([this] { RunServiceWorker(*this); })) running = false;
}

void TarnwallService::OnStop() { running = false; }

void SetWorkerThreadStarter(WorkerThreadStarter starter) {
  Starter() = starter ? std::move(starter) : WorkerThreadStarter(StartSystemThread);
}

void ServiceMain(std::uint32_t argc, char16_t** argv) {
  auto* service = new TarnwallService(argc > 0 && argv != nullptr ? argv[0] : nullptr);
  Result error = kSuccess;
  service->statusHandle =
      activeDispatcher->RegisterControlHandler(service->serviceName, ServiceControlHandler, service, error);
  // Without a handle nothing can be reported; the manager times the start out.
  if (service->statusHandle == nullptr) return;
  unexpectedEnds = activeDispatcher->UnexpectedEndsBeforeStart();

  ++service->status.checkPoint;
  SetState(*service, kServiceStartPending);
  Report(*service);

  service->OnStart(argc, argv);
  if (!service->running) {
    // The worker could not be made: an orderly stop that tells the manager
    // why, rather than a service that runs and protects nothing.
    SetState(*service, kServiceStopped);
    service->status.win32ExitCode = kMaxThreadsReached;
    service->status.checkPoint = 0;
    Report(*service);
    return;
  }

  // Under the lock: a worker that could not open its session may have
  // stopped the service already, and that must stay the last word.
  std::lock_guard lock(service->reportMutex);
  if (service->stoppedWithError) return;
  SetState(*service, kServiceRunning);
  service->status.checkPoint = 0;
  Report(*service);
}

void TarnwallService::StopWithError(std::uint32_t code) {
  std::lock_guard lock(reportMutex);
  running = false;
  stoppedWithError = true;
  SetState(*this, kServiceStopped);
  status.win32ExitCode = kServiceSpecificError;
  status.serviceSpecificExitCode = code;
  status.checkPoint = 0;
  Report(*this);
}

std::uint32_t ServiceControlHandler(std::uint32_t control, std::uint32_t /*eventType*/, void* /*eventData*/,
                                    void* context) {
  if (control != kServiceControlStop) return kCallNotImplemented;
  auto* service = static_cast<TarnwallService*>(context);
  std::lock_guard lock(service->reportMutex);
  if (service->stoppedWithError) return kServiceNotActive;

  ++service->status.checkPoint;
  SetState(*service, kServiceStopPending);
  Report(*service);

  service->OnStop();

  // Reported at once: the worker notices the flag in its own time, and the
  // process may end before it does.
  SetState(*service, kServiceStopped);
  service->status.checkPoint = 0;
  Report(*service);
  return kSuccess;
}

std::string StartNote() {
  if (unexpectedEnds == 0) return {};
  return std::string(TW_LITERAL("Service started after an unexpected end (").Text()) + std::to_string(unexpectedEnds) +
         TW_LITERAL(" in a row)").Text();
}

int RunServiceProgram(ServiceDispatcher& dispatcher, std::wostream& errors) {
  activeDispatcher = &dispatcher;
  const Result result = dispatcher.RunDispatcher(kServiceName, ServiceMain);
  if (result == kSuccess) return 0;
  errors << L"Failed to run service. Error: " << result << std::endl;
  if (result == kFailedServiceControllerConnect) {
    errors << L"tarnwall-service runs only as the service \"" TARNWALL_SERVICE_NAME
              L"\", started by the service manager (sc start " TARNWALL_SERVICE_NAME
              L" on Windows, tarnwall-sc start " TARNWALL_SERVICE_NAME
              L" on Linux); tarnwall-service --help says more." << std::endl;
  }
  return 1;
}

}  // namespace tarnwall
