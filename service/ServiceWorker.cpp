// The worker thread's body in the program: the synchronisation worker,
// cycling until the running flag drops. A file of its own, so that a check of
// the service host alone (tests/windows) links a body of its own instead.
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

void RunServiceWorker(TarnwallService& service) {
  WorkerEnvironment environment = EnvironmentFactory()();
  // The start's own line comes first, before what the worker's start-up
  // finds (the stored list applied or damaged, a session it cannot open), so
  // a reader sees why the service started before what it did then.
  if (const std::string note = StartNote(); !note.empty()) {
    WriteLogLine(SyncWorker::LogFileIn(environment.programDirectory), note);
  }
  bool protecting = false;
  {
    SyncWorker worker(std::move(environment));
    // Without a filter session the service blocks nothing, whatever its
    // status would say: it stops with its own code (the log says why), and
    // the manager's failure actions start it again.
    protecting = worker.Engine().IsOpen();
    if (protecting) worker.Run(service.running);
  }
  if (!protecting) service.StopWithError(kExitNoFilterSession);
}

}  // namespace tarnwall
