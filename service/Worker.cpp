// The worker thread's body.
#include <chrono>
#include <thread>

#include "service/TarnwallService.h"

namespace tarnwall {

namespace {
// Short, so that a stopped service's worker ends soon after the flag drops.
constexpr auto kRunningPollPeriod = std::chrono::milliseconds(100);
}  // namespace

void TarnwallService::WorkerLoop() {
  while (running) std::this_thread::sleep_for(kRunningPollPeriod);
}

}  // namespace tarnwall
