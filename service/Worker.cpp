// The worker thread's body: the synchronisation worker, cycling until the
// running flag drops.
#include "common/Log.h"
#include "service/SyncWorker.h"
#include "service/TarnwallService.h"

namespace tarnwall {

void TarnwallService::WorkerLoop() {
  SyncWorker worker(SystemWorkerEnvironment());
  if (const std::string note = StartNote(); !note.empty()) WriteLogLine(worker.LogFilePath(), note);
  worker.Run(running);
}

}  // namespace tarnwall
