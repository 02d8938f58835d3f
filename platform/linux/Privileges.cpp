#include "platform/Privileges.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Utf16Text.h"
#include "platform/linux/UniqueFd.h"

extern char** environ;

namespace tarnwall::platform {
namespace {

// The first executable `name` on PATH, or empty.
// Starts args[0] with the arguments in a session of its own, so that it
// outlives this process; `child` is its process id, for the caller to reap.
// With `errors` >= 0, the child's standard error goes there.
Result SpawnInOwnSession(std::vector<std::string>& args, pid_t& child, int errors = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
  const int rc = ::posix_spawn(&child, args[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) return kSuccess;
  return rc == ENOENT ? kFileNotFound : rc == EACCES ? kAccessDenied : kCallNotImplemented;
}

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

// pkexec's own exit codes: the prompt was dismissed, or no authorisation
// could be had. Any other end is the started program's.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;
// Where polkit reads its actions, and the panel's own (panel/polkit).
constexpr const char* kPolkitActionsDir = "/usr/share/polkit-1/actions";
constexpr const char* kPanelActionFile = "org.tarnwall.panel.policy";
constexpr std::size_t kMaxActionFile = 64 * 1024;

// What pkexec writes when it ends with 127 because nobody could be asked:
// no polkit authentication agent runs in the session (and no terminal).
constexpr const char* kPkexecNoAgent = "No authentication agent found";
// How much of the helper's error output is kept to read its reason.
constexpr std::size_t kMaxHelperErrors = 4096;

class LinuxPrivileges final : public Privileges {
 public:
  ~LinuxPrivileges() override {
    // A helper still asking is left to run: it belongs to the user's answer,
    // not to this object. One that ended is reaped.
    std::lock_guard lock(mutex);
    if (helper > 0) ::waitpid(helper, nullptr, WNOHANG);
    ReapOpeners();
  }

  bool IsAdministrator() override { return ::geteuid() == 0; }

  Result RestartElevated(const std::u16string& path, const std::vector<std::u16string>& arguments) override {
    const std::string pkexec = FindOnPath("pkexec");
    if (pkexec.empty()) return kFileNotFound;  // no elevation helper on this host
    std::vector<std::string> args = HelperArguments(pkexec, Utf16ToUtf8(path), PanelActionInstalled(Utf16ToUtf8(path)));
    for (const std::u16string& argument : arguments) args.push_back(Utf16ToUtf8(argument));
    // pkexec asks for consent and then becomes the program (exec), so its
    // process is watched: an early end with its own codes is a refusal.
    // Its error output comes through a pipe, to tell a missing agent from a
    // refusal; what the program writes there later is passed on to ours.
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return kNotEnoughMemory;
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    ::fcntl(reader.Get(), F_SETFL, O_NONBLOCK);
    pid_t child = 0;
    if (const Result started = SpawnInOwnSession(args, child, writer.Get()); started != kSuccess) return started;
    writer.Reset();
    std::lock_guard lock(mutex);
    if (helper > 0) ::waitpid(helper, nullptr, WNOHANG);  // an earlier helper that ended
    helper = child;
    helperErrors = std::move(reader);
    errorText.clear();
    failure.reset();
    return kSuccess;
  }

  Result OpenAsLoggedOnUser(const std::string& url) override {
    if (url.rfind("https://", 0) != 0) return kInvalidParameter;
    if (::geteuid() != 0) return kCallNotImplemented;  // the user's own browser
    // Root: only as the user pkexec names, never in a browser of root's.
    const char* lender = std::getenv("PKEXEC_UID");
    if (lender == nullptr || *lender == '\0') return kNoLoggedOnUser;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(lender, &end, 10);
    if (*end != '\0' || uid == 0) return kNoLoggedOnUser;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return kNoLoggedOnUser;
    }
    std::string runuser = FindOnPath("runuser");
    if (runuser.empty() && ::access("/usr/sbin/runuser", X_OK) == 0) runuser = "/usr/sbin/runuser";
    if (runuser.empty()) return kFileNotFound;
    // The address is one argument after "--", never an option or shell text.
    std::vector<std::string> args{runuser, "-u", found->pw_name, "--", "xdg-open", url};
    pid_t child = 0;
    if (const Result started = SpawnInOwnSession(args, child); started != kSuccess) return started;
    std::lock_guard lock(mutex);
    openers.push_back(child);
    ReapOpeners();
    return kSuccess;
  }

  std::optional<Result> RestartFailure() override {
    std::lock_guard lock(mutex);
    ReapOpeners();
    DrainHelperErrors();
    if (helper <= 0) return failure;
    int status = 0;
    const pid_t ended = ::waitpid(helper, &status, WNOHANG);
    if (ended == 0) return std::nullopt;  // still asking, or the program runs
    helper = 0;
    DrainHelperErrors();
    if (ended < 0) {
      failure = kProcessAborted;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kPkexecDismissed) {
      failure = kCancelled;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kPkexecNotAuthorised) {
      failure = errorText.find(kPkexecNoAgent) != std::string::npos ? kNoAuthenticationAgent : kAccessDenied;
    } else {
      failure = kProcessAborted;
    }
    return failure;
  }

 private:
  // True when the panel's own polkit action is installed for `program`:
  // the action file names it as the program to run (exec.path).
  static bool PanelActionInstalled(const std::string& program) {
    const char* dir = std::getenv("TARNWALL_POLKIT_ACTIONS_DIR");  // tests
    const std::string file =
        std::string(dir != nullptr && *dir != '\0' ? dir : kPolkitActionsDir) + "/" + kPanelActionFile;
    std::ifstream in(file);
    if (!in) return false;
    std::string text(kMaxActionFile, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    const std::string annotation = "\"org.freedesktop.policykit.exec.path\">" + program + "</annotate>";
    return text.find(annotation) != std::string::npos;
  }

  // pkexec and the program; without the panel's action, env in between with
  // the few variables a window needs.
  static std::vector<std::string> HelperArguments(const std::string& pkexec, const std::string& program,
                                                  bool ownAction) {
    // pkexec runs the panel under its own action, which keeps the display
    // (exec.allow_gui), and the prompt and any polkit rule see the panel.
    if (ownAction) return {pkexec, program};
    // Elsewhere (a build tree) pkexec clears the environment, so a desktop
    // program would lose its display; env puts those variables back.
    std::vector<std::string> args{pkexec, "/usr/bin/env"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(name)) args.push_back(std::string(name) + "=" + value);
    }
    if (program.find('=') != std::string::npos) {
      // env would take such a path for one more assignment; a shell starts
      // it instead, the path and the arguments passed as its own arguments,
      // never as code.
      args.insert(args.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
    }
    args.push_back(program);
    return args;
  }

  // Reads what the helper (or the program it became) wrote to its error
  // output so far: the start is kept, everything is passed on to this
  // process's own error output. The mutex is held.
  void DrainHelperErrors() {
    if (!helperErrors) return;
    char chunk[1024];
    for (;;) {
      const ssize_t got = ::read(helperErrors.Get(), chunk, sizeof chunk);
      if (got > 0) {
        const auto size = static_cast<std::size_t>(got);
        if (errorText.size() < kMaxHelperErrors)
          errorText.append(chunk, std::min(size, kMaxHelperErrors - errorText.size()));
        (void)!::write(STDERR_FILENO, chunk, size);
        continue;
      }
      if (got == 0 || errno != EINTR) break;
    }
  }

  // Browsers' starters that have ended; the mutex is held.
  void ReapOpeners() {
    std::vector<pid_t> running;
    for (const pid_t pid : openers) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) running.push_back(pid);
    }
    openers.swap(running);
  }

  std::mutex mutex;
  pid_t helper = 0;            // the last helper started and not yet reaped
  std::vector<pid_t> openers;  // xdg-open starters not yet reaped
  std::optional<Result> failure;
  UniqueFd helperErrors;  // the read end of the helper's error output
  std::string errorText;  // its first kMaxHelperErrors bytes
};

}  // namespace

std::unique_ptr<Privileges> MakeSystemPrivileges() { return std::make_unique<LinuxPrivileges>(); }

}  // namespace tarnwall::platform
