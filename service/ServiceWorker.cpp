// The worker thread's body in the program: the synchronisation worker,
// cycling until the running flag drops. A file of its own, so that a check of
// the service host alone (tests/windows) links a body of its own instead.
#include "service/SyncWorker.h"
#include "service/TarnwallService.h"

namespace tarnwall {

void RunServiceWorker(const std::atomic<bool>& running) {
  SyncWorker worker(SystemWorkerEnvironment());
  worker.Run(running);
}

}  // namespace tarnwall
