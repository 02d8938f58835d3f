// A benchmark that loads the kernel's packet filter never touches the host's
// ruleset: its main() runs the same program again inside a network namespace
// of its own (`unshare --net`, loopback up), and only that run measures.
//
//   int main(int argc, char** argv) {
//     const tarnwall::bench::PrivateNetworkRun run(argc, argv);
//     if (!run.inside) return run.RunAgainInside("x_bench");
//     ... measure, with run.scratch and run.argc/run.argv ...
//   }
#pragma once

#include <string>

namespace tarnwall::bench {

class PrivateNetworkRun {
 public:
  // Takes the marker of the run inside (`--inside <scratch>` after the
  // program name) off the arguments; argc/argv are the rest, argv[0] kept.
  PrivateNetworkRun(int count, char** args);

  // Outside: makes a scratch folder, runs this program with the same
  // arguments inside a private network namespace (needs root), waits for it
  // and removes the folder. Returns 0 when the run inside exited 0; else
  // says so on standard error, prefixed with `name`, and returns 1.
  int RunAgainInside(const char* name) const;

  bool inside = false;
  std::string scratch;  // inside: a folder of this run's own, removed after it
  int argc = 0;
  char** argv = nullptr;
};

// Runs the Google Benchmark cases this program registered, with its
// benchmark options; returns main's exit code.
int RunRegisteredBenchmarks(int argc, char** argv);

}  // namespace tarnwall::bench
