#include "bench/support/PrivateNetworkRun.h"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tarnwall::bench {

namespace {

constexpr std::string_view kInsideMarker = "--inside";

// A fresh folder under the temporary directory, named after the benchmark;
// empty when none could be made.
std::string MakeScratch(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string("tw-") + name + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Runs `args` (a program looked up on PATH) and waits; its exit status (127
// when the program could not be started), or -1 when no process could be
// made or it did not exit.
int RunAndWait(const std::vector<std::string>& args) {
  std::vector<char*> pointers;
  for (const auto& a : args) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  std::fflush(nullptr);  // the child must not print this process's buffered output again
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execvp(pointers[0], pointers.data());
    std::fprintf(stderr, "%s: %s\n", pointers[0], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PrivateNetworkRun::PrivateNetworkRun(int count, char** args) : argc(count), argv(args) {
  if (count >= 3 && args[1] == kInsideMarker) {
    inside = true;
    scratch = args[2];
    // The program name moves up over the marker; the rest stays where it is.
    args[2] = args[0];
    argc = count - 2;
    argv = args + 2;
  }
}

int PrivateNetworkRun::RunAgainInside(const char* name) const {
  const std::string dir = MakeScratch(name);
  if (dir.empty()) {
    std::fprintf(stderr, "%s: cannot make a scratch folder in %s\n", name,
                 std::filesystem::temp_directory_path().c_str());
    return 1;
  }
  // The program and its arguments reach the shell as its positional
  // parameters, never as text it parses.
  std::vector<std::string> command{"unshare",
                                   "--net",
                                   "sh",
                                   "-c",
                                   "ip link set lo up && exec \"$0\" \"$@\"",
                                   std::filesystem::canonical("/proc/self/exe").string(),
                                   std::string(kInsideMarker),
                                   dir};
  for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
  const int status = RunAndWait(command);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (status != 0) {
    std::fprintf(stderr,
                 "%s: the run in a private network namespace failed (exit status %d; it needs root, unshare, ip "
                 "and nft)\n",
                 name, status);
    return 1;
  }
  return 0;
}

int RunRegisteredBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarnwall::bench
