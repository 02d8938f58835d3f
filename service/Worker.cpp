// The worker thread's body: the synchronisation worker, cycling until the
// running flag drops.
#include "common/Log.h"
#include "common/ProtectedLiteral.h"
#include "service/SyncWorker.h"
#include "service/TarnwallService.h"

namespace tarnwall {

void TarnwallService::WorkerLoop() {
  WorkerEnvironment environment = SystemWorkerEnvironment();
  // The start's own line comes first, before what the worker's start-up
  // finds (the stored list applied or damaged, a session it cannot open), so
  // a reader sees why the service started before what it did then. The name
  // is the worker's log (SyncWorker::LogFilePath), which exists only once
  // the worker does.
  if (const std::string note = StartNote(); !note.empty()) {
    WriteLogLine(environment.programDirectory / TW_LITERAL("tarnwall.log").Text(), note);
  }
  SyncWorker worker(std::move(environment));
  worker.Run(running);
}

}  // namespace tarnwall
