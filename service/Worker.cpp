// The worker thread's body: the synchronisation worker, cycling until the
// running flag drops.
#include "service/SyncWorker.h"
#include "service/TarnwallService.h"

namespace tarnwall {

void TarnwallService::WorkerLoop() {
  SyncWorker worker(SystemWorkerEnvironment());
  worker.Run(running);
}

}  // namespace tarnwall
