// Holds a filter session with one blocked address until it is killed; the
// kernel test kills it with SIGKILL and expects the session's table to go.
// With a file name argument it first starts a long-lived program (its process
// id written to that file), which must not inherit the session.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "filter/FilterEngine.h"

int main(int argc, char** argv) {
  tarnwall::FilterEngine engine;
  engine.Open();
  if (!engine.AddBlockFilters({u"10.200.0.2"}).empty() || engine.ActiveFilterCount() != 1) return 2;
  if (argc > 1 &&
      std::system(("sleep 60 </dev/null >/dev/null 2>&1 & echo $! >" + std::string(argv[1])).c_str()) != 0) {
    return 3;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
