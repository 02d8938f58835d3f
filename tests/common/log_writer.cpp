// Helper process of log_test.
//
//   log_writer write <log file> <writer id> <lines> <fill length> [<ready file> <go file>]
//     appends <lines> lines "w<id>:<n>:" followed by <fill length> copies of
//     the letter 'a' + id, one WriteLogLine call each; given the two files,
//     it first creates <ready file> and waits until <go file> exists, so
//     that several writers start at the same moment;
//   log_writer hold <ready file> <die file>
//     takes the log mutex, creates <ready file>, waits until <die file>
//     exists and then ends at once, without releasing the mutex;
//   log_writer hold-any <lock base> <ready file> <die file>
//     as hold, but first takes every lock it can get at: its own log mutex
//     and every file under <lock base> it can open; <ready file> holds the
//     number of locks it holds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/Log.h"
#include "platform/NamedMutex.h"

namespace {

bool WaitFor(const std::filesystem::path& file) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int Write(const char* path, int id, int lines, std::size_t fill) {
  const std::string body(fill, static_cast<char>('a' + id));
  for (int n = 0; n < lines; ++n) {
    tarnwall::WriteLogLine(path, "w" + std::to_string(id) + ":" + std::to_string(n) + ":" + body);
  }
  return 0;
}

int Hold(const std::filesystem::path& ready, const std::filesystem::path& die) {
  auto mutex = tarnwall::platform::NamedMutex::Open(tarnwall::LogMutexName().c_str());
  if (!mutex || mutex->Wait(10000) != tarnwall::platform::WaitOutcome::Obtained) return 2;
  std::ofstream(ready).put('1');
  // Bounded, so that a test that fails before creating <die file> never
  // leaves this process behind for long.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(die) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::_Exit(0);  // no destructor runs: only the system can drop the lock
}

int HoldAny(const std::filesystem::path& base, const std::filesystem::path& ready, const std::filesystem::path& die) {
  auto own = tarnwall::platform::NamedMutex::Open(tarnwall::LogMutexName().c_str());
  int held = own && own->Wait(1000) == tarnwall::platform::WaitOutcome::Obtained ? 1 : 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           base, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;  // kept open: the lock stays
  }
  std::ofstream(ready) << held << "\n";
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(die) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && (argc == 6 || argc == 8)) {
    if (argc == 8) {
      std::ofstream(argv[6]).put('1');
      if (!WaitFor(argv[7])) return 3;
    }
    return Write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::strtoul(argv[5], nullptr, 10));
  }
  if (mode == "hold" && argc == 4) return Hold(argv[2], argv[3]);
  if (mode == "hold-any" && argc == 5) return HoldAny(argv[2], argv[3], argv[4]);
  std::fprintf(
      stderr,
      "usage: %s write <log> <id> <lines> <fill> [<ready> <go>] | hold <ready> <die> | hold-any <base> <ready> <die>\n",
      argv[0]);
  return 2;
}
