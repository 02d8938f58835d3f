// The worker thread's body: the synchronisation worker, cycling until the
// running flag drops.
#include "common/Log.h"
#include "service/SyncWorker.h"
#include "service/TarnwallService.h"

namespace tarnwall {

namespace {

WorkerEnvironmentFactory& EnvironmentFactory() {
  static WorkerEnvironmentFactory factory = SystemWorkerEnvironment;
  return factory;
}

}  // namespace

void SetWorkerEnvironmentFactory(WorkerEnvironmentFactory factory) {
  EnvironmentFactory() = factory ? std::move(factory) : WorkerEnvironmentFactory(SystemWorkerEnvironment);
}

void TarnwallService::WorkerLoop() {
  bool protecting = false;
  {
    SyncWorker worker(EnvironmentFactory()());
    if (const std::string note = StartNote(); !note.empty()) WriteLogLine(worker.LogFilePath(), note);
    // Without a filter session the service blocks nothing, whatever its
    // status would say: it stops with its own code (the log says why), and
    // the manager's failure actions start it again.
    protecting = worker.Engine().IsOpen();
    if (protecting) worker.Run(running);
  }
  if (!protecting) StopWithError(kExitNoFilterSession);
}

}  // namespace tarnwall
