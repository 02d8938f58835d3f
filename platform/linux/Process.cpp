#include "platform/Process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/Errno.h"
#include "platform/linux/PinnedFileImpl.h"

extern char** environ;

namespace tarnwall::platform {

namespace {

// Waits for the one child it was given, so that its exit status is collected
// without a process-wide SIGCHLD handler or a wait for any child, either of
// which would take statuses that other code of the process waits for.
void ReapLater(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is still running, it only stays a
    // zombie after it ends until this process does.
  }
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

class SpawnLauncher final : public ProcessLauncher {
 public:
  Result StartDetached(const PinnedFile& program, const std::u16string& commandLine) override {
    std::vector<std::string> args;
    try {
      for (const auto& arg : SplitCommandLine(commandLine)) args.push_back(std::filesystem::path(arg).string());
    } catch (const std::exception&) {
      return kInvalidParameter;  // not representable as a file-system text
    }
    if (args.empty() || args.front().empty()) return kInvalidParameter;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The held descriptor, not the name, is what runs: a file swapped in
    // under the name after the trust check is never started. dup2 onto
    // itself clears close-on-exec in the child only, so a script's
    // interpreter can open it as /proc/self/fd/N too.
    const int fd = program.Native().fd.Get();
    const std::string image = "/proc/self/fd/" + std::to_string(fd);

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, fd, fd);
    // A session of its own (no controlling terminal, not in our process
    // group), default signal handling and no blocked signals.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, image.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != 0) return ResultFromErrno(error);
    ReapLater(pid);
    return kSuccess;
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> MakeSystemProcessLauncher() { return std::make_unique<SpawnLauncher>(); }

}  // namespace tarnwall::platform
