#include "panel/ServiceControl.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include "panel/StatusLine.h"

namespace platform = tarnwall::platform;

namespace {

// ERROR_SERVICE_SPECIFIC_ERROR: the service's own exit code says why.
constexpr platform::Result kServiceSpecificError = 1066;

}  // namespace

ServiceControl::ServiceControl(const QString& serviceName, tarnwall::panel::AdministratorRights* rights,
                               QObject* parent, std::unique_ptr<platform::ServiceManagerClient> client,
                               std::chrono::milliseconds pollInterval)
    : QThread(parent),
      serviceName(serviceName),
      rights(rights),
      client(std::move(client)),
      pollInterval(pollInterval) {}

ServiceControl::~ServiceControl() {
  stop();
  manager.store(nullptr);
  managerOwner.reset();  // closes the manager handle through the client
}

void ServiceControl::stop() {
  requestInterruption();
  {
    // sleepInterval tests the interruption flag under this mutex, so it either sees the flag or is
    // already waiting when wakeAll comes. Without the lock the wake-up could fall between test and
    // wait, and stop() would block for the rest of the interval.
    QMutexLocker lock(&sleepMutex);
    wake.wakeAll();
  }
  wait();
}

bool ServiceControl::openManager(platform::Result& error) {
  if (manager.load() != nullptr) return true;
  const std::uint32_t access = rights->hasAdministratorRights()
                                   ? (platform::kManagerEnumerateService | platform::kManagerQueryLockStatus |
                                      platform::kManagerModifyBootConfig)
                                   : platform::kManagerEnumerateService;
  error = platform::kSuccess;
  std::unique_ptr<platform::ServiceHandle> opened = client->OpenManager(access, error);
  if (!opened) {
    if (error == platform::kSuccess) error = platform::kInvalidHandle;  // a client that gave no reason
    return false;  // not retried here; the next start or stop tries again
  }
  managerOwner = std::move(opened);
  manager.store(managerOwner.get());
  return true;
}

void ServiceControl::run() {
  bool opened = false;
  {
    QMutexLocker lock(&mutex);
    platform::Result error = platform::kSuccess;
    opened = openManager(error);
  }
  if (!opened) {
    emit errorOccurred(tarnwall::panel::ErrorLine());
  }
  while (!isInterruptionRequested()) {
    getStatus(false);
    sleepInterval();
  }
}

void ServiceControl::sleepInterval() {
  // Wakes early only when stop() asks; a spurious wake-up sleeps on, so
  // polls stay one interval apart.
  QDeadlineTimer deadline(pollInterval);
  QMutexLocker lock(&sleepMutex);
  while (!isInterruptionRequested()) {
    if (!wake.wait(&sleepMutex, deadline)) break;
  }
}

void ServiceControl::getStatus(bool refresh) {
  platform::ServiceHandle* open = manager.load();
  if (open == nullptr) return;
  platform::Result error = platform::kSuccess;
  std::unique_ptr<platform::ServiceHandle> service =
      client->OpenService(*open, serviceName.toStdU16String(), platform::kServiceQueryStatus, error);
  if (!service) return;
  platform::ServiceStatus status;
  const platform::Result queried = client->QueryStatus(*service, status);
  service.reset();
  if (queried != platform::kSuccess) return;
  const std::uint32_t state = status.currentState;
  if (state != lastState.load() || refresh) {
    exitCode.store(status.win32ExitCode == kServiceSpecificError ? status.serviceSpecificExitCode
                                                                 : status.win32ExitCode);
    lastState.store(state);
    emit statusChanged(statusText(state), state);
  }
}

QString ServiceControl::statusText(std::uint32_t state) { return tarnwall::panel::StatusLine(state); }

platform::Result ServiceControl::control(std::uint32_t access) {
  // false: the user declined, or the panel waits for its elevated copy.
  if (!rights->requireAdministrator()) return platform::kCancelled;
  QMutexLocker lock(&mutex);
  platform::Result error = platform::kSuccess;
  if (!openManager(error)) return error;
  std::unique_ptr<platform::ServiceHandle> service =
      client->OpenService(*manager.load(), serviceName.toStdU16String(), access, error);
  if (!service) return error == platform::kSuccess ? platform::kInvalidHandle : error;
  // The caller shows a refusal in words; the poll below and the window's
  // forced refresh show the state that resulted.
  platform::Result result = platform::kSuccess;
  if (access == platform::kServiceStart) {
    result = client->Start(*service);
  } else {
    platform::ServiceStatus ignored;
    result = client->Control(*service, platform::kServiceControlStop, ignored);
  }
  service.reset();
  getStatus(false);
  return result;
}

// The access right also selects the request: control() starts on kServiceStart and otherwise sends
// a stop.
quint32 ServiceControl::startService() { return control(platform::kServiceStart); }

quint32 ServiceControl::stopService() { return control(platform::kServiceStop); }
