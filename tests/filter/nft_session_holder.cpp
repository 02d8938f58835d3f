// Holds a filter session with one blocked address until it is killed; the
// kernel test kills it with SIGKILL and expects the session's table to go.
#include <chrono>
#include <cstdio>
#include <thread>

#include "filter/FilterEngine.h"

int main() {
  tarnwall::FilterEngine engine;
  engine.Open();
  if (!engine.AddBlockFilters({u"10.200.0.2"}).empty() || engine.ActiveFilterCount() != 1) return 2;
  std::puts("ready");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
