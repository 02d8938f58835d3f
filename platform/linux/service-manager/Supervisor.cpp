#include "platform/linux/service-manager/Supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/linux/FdIo.h"
#include "platform/linux/UniqueFd.h"
#include "platform/linux/service-manager/HostServiceManager.h"

extern char** environ;

namespace tarnwall::platform::hostsm {

SpawnPlan MakeSpawnPlan(const std::filesystem::path& binary, const std::filesystem::path& serviceDir,
                        const std::string& name, const std::optional<ServiceConfig>& config) {
  const std::filesystem::path stateDir = serviceDir.parent_path();
  SpawnPlan plan;
  if (config) {
    for (const auto& action : config->actions) {
      if (plan.recovery.count == Recovery::kMaxActions) break;
      plan.recovery.actions[plan.recovery.count++] = action;
    }
    plan.recovery.resetPeriodSeconds = config->resetPeriodSeconds;
    plan.recovery.onNonCrash = config->failureActionsOnNonCrash;
  }
  plan.statusPath = (serviceDir / kStatusFile).native();
  plan.registrationPath = (serviceDir / kRegistrationFile).native();
  plan.lockPath = (serviceDir / kLockFile).native();
  plan.binary = binary.native();
  const std::string dirPrefix = std::string(kDirectoryVariable) + "=";
  const std::string handshakePrefix = std::string(kHandshakeVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind(dirPrefix, 0) == 0 || entry.rfind(handshakePrefix, 0) == 0) continue;
    plan.environmentText.push_back(entry);
  }
  plan.environmentText.push_back(dirPrefix + stateDir.native());
  plan.environmentText.push_back(handshakePrefix + name);
  plan.argv = {plan.binary.data(), nullptr};
  for (auto& entry : plan.environmentText) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  return plan;
}

ServiceRecoveryAction FailureCount::Next(const Recovery& recovery, std::int64_t nowSeconds) {
  if (failures == 0 || nowSeconds - firstFailure >= static_cast<std::int64_t>(recovery.resetPeriodSeconds)) {
    failures = 0;
    firstFailure = nowSeconds;
  }
  const ServiceRecoveryAction action = recovery.actions[failures < recovery.count ? failures : recovery.count - 1];
  ++failures;
  return action;
}

namespace {

// ---- after the fork --------------------------------------------------------
// Only async-signal-safe calls from here to the end of RunMiddleProcess, and
// no destructor runs: every way out is _exit or exec.

[[noreturn]] void ReportAndExit(int fd, int err) {
  if (fd >= 0) [[maybe_unused]]
    auto n = ::write(fd, &err, sizeof err);
  ::_exit(127);
}

// Points the three standard streams at /dev/null; false when it cannot be
// opened.
bool StreamsToNull() {
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return false;
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  return true;
}

// The program's process, from the fork to its exec. `report` (or -1) gets
// its process id, then the errno of a failed exec; a successful exec closes it.
[[noreturn]] void ExecService(const SpawnPlan& plan, int report) {
  const pid_t self = ::getpid();
  if (report >= 0 && ::write(report, &self, sizeof self) != sizeof self) ::_exit(127);
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::signal(sig, SIG_DFL);
  ::umask(022);
  if (::chdir("/") != 0) ReportAndExit(report, errno);
  if (!StreamsToNull()) ReportAndExit(report, errno);
  // Nothing of the caller's but the three streams reaches the service.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.binary.c_str(), plan.argv.data(), plan.envp.data());
  ReportAndExit(report, errno);
}

// The status record's fields that tell how a process ended: state, Win32
// exit code and process id (fields 2, 4 and 8 of the record's line).
struct Ending {
  bool read = false;
  std::uint64_t state = 0, exitCode = 0, pid = 0;
};
Ending ReadEnding(const char* statusPath) {
  Ending e;
  char text[256];
  const int fd = ::open(statusPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return e;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return e;
  std::uint64_t fields[9] = {};
  int field = 0;
  bool digits = false;
  for (ssize_t i = 0; i < n && field < 9; ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      fields[field] = fields[field] * 10 + static_cast<std::uint64_t>(text[i] - '0');
      digits = true;
    } else if (digits) {
      ++field;
      digits = false;
    }
  }
  if (field < 8) return e;
  e.read = true;
  e.state = fields[1];
  e.exitCode = fields[3];
  e.pid = fields[7];
  return e;
}

void SleepMs(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::int64_t NowSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

bool Names(const Ending& record, pid_t pid) { return record.read && record.pid == static_cast<std::uint64_t>(pid); }

// Whether the process `service`, just reaped, failed, by the record it
// left: one that ended without having reported STOPPED failed (killed,
// crashed); one that reported STOPPED with a non-zero exit code failed too
// when the registration says so. One that never wrote a record of its own
// did not fail: its start failed, which the starter reports.
bool EndedInFailure(const SpawnPlan& plan, pid_t service) {
  const Ending ending = ReadEnding(plan.statusPath.c_str());
  if (!Names(ending, service)) return false;
  const bool reportedStop = ending.state == kServiceStopped;
  return !reportedStop || (ending.exitCode != 0 && plan.recovery.onNonCrash);
}

// Starts the program again in place of `ended`, under the start lock: none
// when the registration was deleted meanwhile or another process of the
// service runs. Returns the new process, or -1 when there is none.
pid_t Restart(const SpawnPlan& plan, pid_t ended) {
  const int lock = ::open(plan.lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0) return -1;  // deleted
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  const Ending now = ReadEnding(plan.statusPath.c_str());
  const bool startedByAnother = now.read && now.pid != static_cast<std::uint64_t>(ended) &&
                                now.state != kServiceStopped && ::kill(static_cast<pid_t>(now.pid), 0) == 0;
  const bool deleted = ::access(plan.registrationPath.c_str(), F_OK) != 0;
  const pid_t next = (deleted || startedByAnother) ? -1 : ::fork();
  if (next == 0) {
    ::close(lock);
    ExecService(plan, -1);
  }
  // Held until the new process's record names it (as a start does), so no
  // start by hand runs a second one meanwhile; 30 s at most.
  for (int i = 0; next > 0 && i < 3000; ++i) {
    if (Names(ReadEnding(plan.statusPath.c_str()), next)) break;
    int status = 0;
    if (::waitpid(next, &status, WNOHANG) == next) break;
    SleepMs(10);
  }
  ::close(lock);
  return next;
}

// Waits for the service's process and applies the failure actions as the
// system's manager does; a restart waits its delay first. A service that
// stops cleanly, a failed start, an action of none or a restart that cannot
// be made end the supervisor.
[[noreturn]] void Supervise(const SpawnPlan& plan, pid_t service) {
  FailureCount count;
  for (;;) {
    int status = 0;
    while (::waitpid(service, &status, 0) < 0) {
      if (errno != EINTR) ::_exit(0);
    }
    if (!EndedInFailure(plan, service)) ::_exit(0);
    const ServiceRecoveryAction action = count.Next(plan.recovery, NowSeconds());
    if (action.type != kActionRestart) ::_exit(0);
    SleepMs(action.delayMs);
    service = Restart(plan, service);
    if (service < 0) ::_exit(0);
  }
}

// The first child of a start, in a session of its own. Without failure
// actions it forks the program and ends at once, so that init adopts the
// program; with them the program's parent is a second fork of this process,
// the supervisor, which outlives the first. `report` goes to the program
// (its id, or the errno of a failed fork negated, so that the caller never
// takes an errno for a process id).
[[noreturn]] void RunMiddleProcess(const SpawnPlan& plan, int report) {
  ::setsid();
  const bool supervise = plan.recovery.count > 0;
  const pid_t middle = supervise ? ::fork() : 0;
  if (middle < 0) ReportAndExit(report, -errno);
  if (middle > 0) ::_exit(0);
  // The supervisor (or, without one, the middle process itself).
  if (supervise) {
    StreamsToNull();
    if (::chdir("/") != 0) ::_exit(127);
  }
  const pid_t program = ::fork();
  if (program < 0) ReportAndExit(report, -errno);
  if (program == 0) ExecService(plan, report);
  if (!supervise) ::_exit(0);
  // Nothing of the caller's stays open here: not its pipes (a reader
  // waiting for their end would wait for ever) nor its locks.
  ::close_range(3, ~0U, 0);
  Supervise(plan, program);
}

}  // namespace

pid_t SpawnDetached(const SpawnPlan& plan, int& error) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  UniqueFd reportRead(pipeEnds[0]);
  UniqueFd reportWrite(pipeEnds[1]);
  const pid_t first = ::fork();
  if (first < 0) {
    error = errno;
    return -1;
  }
  if (first == 0) {
    ::close(reportRead.Get());
    RunMiddleProcess(plan, reportWrite.Get());
  }
  reportWrite.Reset();  // the program's copy is the last: closed by its exec
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // The program's id first, then an errno only if its exec failed.
  pid_t child = 0;
  if (ReadExactly(reportRead.Get(), &child, sizeof child) != 0 || child <= 0) {
    // The middle process failed before the program existed.
    error = child < 0 ? -child : ECHILD;
    return -1;
  }
  int execError = 0;
  if (ReadExactly(reportRead.Get(), &execError, sizeof execError) == 0) {
    error = execError;
    return -1;
  }
  return child;
}

}  // namespace tarnwall::platform::hostsm
