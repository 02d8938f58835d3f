#include "panel/ServiceControl.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>

#include <map>

#include "common/ProtectedLiteral.h"
#include "panel/TarnwallGUI.h"

namespace platform = tarnwall::platform;

namespace {

struct StateEntry {
  QString colour;
  const char* word;  // untranslated; translated whenever a line is built
};

// Built once, by whichever thread asks first; only read afterwards. The
// colours of the active states share their first six characters, which the
// window's active marker relies on; each state still has a colour of its own.
const std::map<std::uint32_t, StateEntry>& StateTable() {
  static const std::map<std::uint32_t, StateEntry> table = [] {
    const char* active = QT_TRANSLATE_NOOP("ServiceControl", "Active");
    const char* inactive = QT_TRANSLATE_NOOP("ServiceControl", "Inactive");
    return std::map<std::uint32_t, StateEntry>{
        {platform::kServiceStopped, {QString::fromUtf8(TW_LITERAL("#C0392B").Text()), inactive}},
        {platform::kServiceStartPending, {QString::fromUtf8(TW_LITERAL("#07970A").Text()), active}},
        {platform::kServiceStopPending, {QString::fromUtf8(TW_LITERAL("#D35400").Text()), inactive}},
        {platform::kServiceRunning, {QString::fromUtf8(TW_LITERAL("#07970D").Text()), active}},
        {platform::kServiceContinuePending, {QString::fromUtf8(TW_LITERAL("#07970B").Text()), active}},
        {platform::kServicePausePending, {QString::fromUtf8(TW_LITERAL("#07970C").Text()), active}},
        {platform::kServicePaused, {QString::fromUtf8(TW_LITERAL("#07970E").Text()), active}},
    };
  }();
  return table;
}

}  // namespace

ServiceControl::ServiceControl(const QString& serviceName, TarnwallGUI* window, QObject* parent,
                               std::unique_ptr<platform::ServiceManagerClient> client,
                               std::chrono::milliseconds pollInterval)
    : QThread(parent),
      serviceName(serviceName),
      window(window),
      client(std::move(client)),
      pollInterval(pollInterval) {}

ServiceControl::~ServiceControl() {
  stop();
  delete manager.exchange(nullptr);  // closes the manager handle through the client
}

void ServiceControl::stop() {
  requestInterruption();
  {
    QMutexLocker lock(&sleepMutex);
    wake.wakeAll();
  }
  wait();
}

bool ServiceControl::openManager() {
  if (manager.load() != nullptr) return true;
  const std::uint32_t access =
      window->hasAdministratorRights()
          ? (platform::kManagerEnumerateService | platform::kManagerQueryLockStatus | platform::kManagerModifyBootConfig)
          : platform::kManagerEnumerateService;
  platform::Result error = platform::kSuccess;
  std::unique_ptr<platform::ServiceHandle> opened = client->OpenManager(access, error);
  if (!opened) return false;  // not retried here; the next start or stop tries again
  manager.store(opened.release());
  return true;
}

void ServiceControl::run() {
  bool opened = false;
  {
    QMutexLocker lock(&mutex);
    opened = openManager();
  }
  if (!opened) {
    emit errorOccurred(QStringLiteral("<span style='color: #803737;'>") + tr("Protection Service: Error") +
                       QStringLiteral("</span>"));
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
    lastState.store(state);
    emit statusChanged(statusText(state));
  }
}

QString ServiceControl::statusText(std::uint32_t state) {
  const auto& table = StateTable();
  const auto entry = table.find(state);
  if (entry == table.end()) {
    return QStringLiteral("<span style='color: black;'>") + tr("Protection Service: %1").arg(state) +
           QStringLiteral("</span>");
  }
  return QStringLiteral("<span style='color: %1;'>").arg(entry->second.colour) +
         tr("Protection Service: %1").arg(QCoreApplication::translate("ServiceControl", entry->second.word)) +
         QStringLiteral("</span>");
}

void ServiceControl::control(std::uint32_t access) {
  // false: the user declined, or the panel is about to quit for its restart.
  if (!window->requireAdministrator()) return;
  QMutexLocker lock(&mutex);
  if (!openManager()) return;
  platform::Result error = platform::kSuccess;
  std::unique_ptr<platform::ServiceHandle> service =
      client->OpenService(*manager.load(), serviceName.toStdU16String(), access, error);
  if (!service) return;
  // The outcome is not examined: the status poll below and the window's
  // forced refresh show what really happened.
  if (access == platform::kServiceStart) {
    client->Start(*service);
  } else {
    platform::ServiceStatus ignored;
    client->Control(*service, platform::kServiceControlStop, ignored);
  }
  service.reset();
  getStatus(false);
}

void ServiceControl::startService() { control(platform::kServiceStart); }

void ServiceControl::stopService() { control(platform::kServiceStop); }
