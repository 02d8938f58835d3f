// The panel's view of the protection service and its switch for it, through
// the service manager only.
//
// A QThread whose run() polls the service state every poll interval (5 s) and
// emits a ready-made rich-text status line, with the state it shows as a
// number beside it, when the state changes; a forced getStatus(true) emits
// even when nothing changed. startService and stopService run in the
// caller's thread (the GUI thread) after the administrator rights
// (requireAdministrator) have allowed them, and return the manager's answer.
#pragma once

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "panel/AdministratorRights.h"
#include "platform/ServiceManager.h"

class ServiceControl : public QThread {
  Q_OBJECT

 public:
  // `rights` (the window) is consulted for the administrator flag and
  // requireAdministrator and must outlive this object; `client` is used
  // from the polling thread and the GUI thread at once, so it must be safe
  // to call concurrently.
  ServiceControl(const QString& serviceName, tarnwall::panel::AdministratorRights* rights, QObject* parent,
                 std::unique_ptr<tarnwall::platform::ServiceManagerClient> client,
                 std::chrono::milliseconds pollInterval = std::chrono::milliseconds(5000));
  // Stops the thread if it still runs, then closes the manager handle.
  ~ServiceControl() override;

  // Requests interruption, wakes a sleeping poll loop and waits until run()
  // has returned. Call from the owning (GUI) thread.
  void stop();

 signals:
  // `status` is the finished line to show; `state` the service state it
  // shows (1..7, or whatever other value the manager reported), so that
  // nobody has to read the state back from the line.
  void statusChanged(const QString& status, quint32 state);
  void errorOccurred(const QString& error);

 public slots:
  // 0 when the manager took the request; otherwise the code of the step that
  // failed (opening the manager, opening the service, the start or stop
  // itself), or 1223 when requireAdministrator did not allow it.
  quint32 startService();
  quint32 stopService();
  // One poll: emits statusChanged when the state differs from the last one
  // reported, or always when `refresh` is true. Emits nothing when the
  // manager is not open or the service cannot be opened or queried.
  void getStatus(bool refresh = false);

 public:
  // The exit code of the service's last stop as of the last report: the
  // service's own code when the manager reports a service-specific error,
  // else the manager's. Any thread.
  quint32 lastExitCode() const { return exitCode.load(); }

 protected:
  void run() override;

 private:
  // Caller holds `mutex`. `error` receives the manager's code on failure.
  bool openManager(tarnwall::platform::Result& error);
  QString statusText(std::uint32_t state);
  tarnwall::platform::Result control(std::uint32_t access);
  void sleepInterval();

  QString serviceName;
  tarnwall::panel::AdministratorRights* rights;
  std::atomic<std::uint32_t> lastState{0};
  std::atomic<std::uint32_t> exitCode{0};
  std::unique_ptr<tarnwall::platform::ServiceManagerClient> client;
  // The manager handle: owned by `managerOwner`, set once, from null to
  // open, under `mutex`; `manager` is the same handle for reading without it.
  std::unique_ptr<tarnwall::platform::ServiceHandle> managerOwner;
  std::atomic<tarnwall::platform::ServiceHandle*> manager{nullptr};
  QMutex mutex;

  const std::chrono::milliseconds pollInterval;
  QMutex sleepMutex;
  QWaitCondition wake;
};
