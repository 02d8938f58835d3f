#include "platform/Privileges.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Utf16Text.h"

extern char** environ;

namespace tarnwall::platform {
namespace {

// The first executable `name` on PATH, or empty.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start);
    if (!candidate.empty()) {
      candidate += "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return {};
}

class LinuxPrivileges final : public Privileges {
 public:
  bool IsAdministrator() override { return ::geteuid() == 0; }

  Result RestartElevated(const std::u16string& path) override {
    const std::string pkexec = FindOnPath("pkexec");
    if (pkexec.empty()) return kFileNotFound;  // no elevation helper on this host
    // pkexec clears the environment, so a desktop program would lose its
    // display; env puts the few variables back that a window needs.
    std::vector<std::string> args{pkexec, "/usr/bin/env"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(name)) args.push_back(std::string(name) + "=" + value);
    }
    const std::string program = Utf16ToUtf8(path);
    if (program.find('=') != std::string::npos) {
      // env would take such a path for one more assignment; a shell starts
      // it instead, the path passed as its own argument, never as code.
      args.insert(args.end(), {"/bin/sh", "-c", "exec \"$0\""});
    }
    args.push_back(program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // pkexec runs the program as its child and stays until it ends, so it is
    // started detached (setsid) and not waited for; its consent prompt
    // answers the user itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    const int rc = ::posix_spawn(&child, pkexec.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) return kSuccess;
    return rc == ENOENT ? kFileNotFound : rc == EACCES ? kAccessDenied : kCallNotImplemented;
  }
};

}  // namespace

std::unique_ptr<Privileges> MakeSystemPrivileges() { return std::make_unique<LinuxPrivileges>(); }

}  // namespace tarnwall::platform
