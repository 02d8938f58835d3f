// The worker of the Windows host check: polls the running flag, so that the
// check covers the host and the advapi32 backends whatever the shipped
// worker needs.
#include <chrono>
#include <thread>

#include "service/TarnwallService.h"

void tarnwall::RunServiceWorker(TarnwallService& service) {
  while (service.running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
