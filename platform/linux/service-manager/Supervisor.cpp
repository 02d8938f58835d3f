#include "platform/linux/service-manager/Supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/linux/FdIo.h"
#include "platform/linux/UniqueFd.h"
#include "platform/linux/service-manager/HostServiceManager.h"

extern char** environ;

namespace tarnwall::platform::hostsm {

void MakeSpawnPlan(SpawnPlan& plan, const std::filesystem::path& binary, const ServicePaths& paths,
                   const std::string& name, const std::optional<ServiceConfig>& config, std::uint32_t restarts) {
  if (config) {
    for (const auto& action : config->actions) {
      if (plan.recovery.count == Recovery::kMaxActions) break;
      plan.recovery.actions[plan.recovery.count++] = action;
    }
    plan.recovery.resetPeriodSeconds = config->resetPeriodSeconds;
    plan.recovery.onNonCrash = config->failureActionsOnNonCrash;
  }
  plan.statusPath = (paths.runtime / kStatusFile).native();
  plan.registrationPath = (paths.registration / kRegistrationFile).native();
  plan.lockPath = (paths.runtime / kLockFile).native();
  plan.supervisorPath = (paths.runtime / kSupervisorFile).native();
  plan.supervisorTempPath = (paths.runtime / ("." + std::string(kSupervisorFile) + ".new")).native();
  plan.binary = binary.native();
  const std::string prefixes[] = {std::string(kDirectoryVariable) + "=", std::string(kRuntimeVariable) + "=",
                                  std::string(kHandshakeVariable) + "=", std::string(kRestartsVariable) + "="};
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    bool handshake = false;
    for (const auto& prefix : prefixes) handshake = handshake || entry.rfind(prefix, 0) == 0;
    if (!handshake) plan.environmentText.push_back(entry);
  }
  plan.environmentText.push_back(prefixes[0] + paths.registration.parent_path().native());
  plan.environmentText.push_back(prefixes[1] + paths.runtime.parent_path().native());
  plan.environmentText.push_back(prefixes[2] + name);
  // Room for any 32-bit count; SetRestarts writes the digits in place.
  plan.restartsEntry = plan.environmentText.size();
  plan.environmentText.push_back(prefixes[3] + std::string(10, '0'));
  plan.argv = {plan.binary.data(), nullptr};
  for (auto& entry : plan.environmentText) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  SetRestarts(plan, restarts);
}

void SetRestarts(SpawnPlan& plan, std::uint32_t count) {
  char* value = plan.environmentText[plan.restartsEntry].data() + std::char_traits<char>::length(kRestartsVariable) + 1;
  char digits[10];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + count % 10);
  while ((count /= 10) != 0);
  for (int i = 0; i < n; ++i) value[i] = digits[n - 1 - i];
  value[n] = '\0';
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

// Appends `value` in decimal to `out` at `at`.
void AppendNumber(char* out, std::size_t& at, std::uint64_t value) {
  char digits[20];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) != 0);
  while (n > 0) out[at++] = digits[--n];
  out[at++] = ' ';
}

// This process's start time, for the supervisor's record.
std::uint64_t OwnStartTime() {
  char text[1024];
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  ProcessState state;
  return n > 0 && ParseProcessState(text, static_cast<std::size_t>(n), state) ? state.startTime : 0;
}

// The supervisor's record (HostServiceManager.h), replaced atomically.
void WriteSupervisorRecord(const SpawnPlan& plan, std::uint64_t ownStart, SupervisorPhase phase, std::uint32_t failures,
                           std::uint32_t delayMs) {
  char text[128];
  std::size_t at = 0;
  for (const std::uint64_t v : {static_cast<std::uint64_t>(::getpid()), ownStart, static_cast<std::uint64_t>(phase),
                                std::uint64_t{failures}, std::uint64_t{delayMs}}) {
    AppendNumber(text, at, v);
  }
  text[at - 1] = '\n';
  const int fd = ::open(plan.supervisorTempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const bool written = ::write(fd, text, at) == static_cast<ssize_t>(at);
  ::close(fd);
  if (written) ::rename(plan.supervisorTempPath.c_str(), plan.supervisorPath.c_str());
}

// How an ended process of the service is judged, by the record it left.
enum class Verdict { kStopped, kFailed, kNeverReported };

// One that never wrote a record of its own never reported; one that ended
// without having reported STOPPED failed (killed, crashed); one that
// reported STOPPED with a non-zero exit code failed too when the
// registration says so.
Verdict Judge(const SpawnPlan& plan, pid_t service, std::uint64_t& recordPid) {
  const Ending ending = ReadEnding(plan.statusPath.c_str());
  recordPid = ending.read ? ending.pid : 0;
  if (!Names(ending, service)) return Verdict::kNeverReported;
  const bool reportedStop = ending.state == kServiceStopped;
  return (!reportedStop || (ending.exitCode != 0 && plan.recovery.onNonCrash)) ? Verdict::kFailed : Verdict::kStopped;
}

// The outcome of one restart: the new process, a start that failed (it
// ended, or did not connect in time, before its record named it), or none
// made at all.
struct RestartOutcome {
  enum { kStarted, kStartFailed, kNone } kind = kNone;
  pid_t process = -1;
};

// Waits, 30 s at most, until the record names `next`; kills it at the end
// of that time. True when it connected.
bool AwaitConnect(const SpawnPlan& plan, pid_t next) {
  for (int i = 0; i < 3000; ++i) {
    if (Names(ReadEnding(plan.statusPath.c_str()), next)) return true;
    int status = 0;
    if (::waitpid(next, &status, WNOHANG) == next) return false;
    SleepMs(10);
  }
  ::kill(next, SIGKILL);
  int status = 0;
  while (::waitpid(next, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// Starts the program again, under the start lock, unless the registration
// was deleted meanwhile or the record no longer names `expected` (the
// process whose end this restart answers): then someone else has acted on
// the service since, a start by hand or a stop that cancels the restart.
RestartOutcome Restart(SpawnPlan& plan, std::uint64_t expected, std::uint32_t inRow) {
  const int lock = ::open(plan.lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0) return {};  // deleted
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  const Ending now = ReadEnding(plan.statusPath.c_str());
  const bool actedOn = (now.read ? now.pid : 0) != expected;
  const bool deleted = ::access(plan.registrationPath.c_str(), F_OK) != 0;
  RestartOutcome outcome;
  if (!deleted && !actedOn) {
    SetRestarts(plan, inRow);
    const pid_t next = ::fork();
    if (next == 0) {
      ::close(lock);
      ExecService(plan, -1);
    }
    // Held until the new process's record names it (as a start does), so no
    // start by hand runs a second one meanwhile.
    if (next > 0) outcome = {AwaitConnect(plan, next) ? RestartOutcome::kStarted : RestartOutcome::kStartFailed, next};
    if (next < 0) outcome.kind = RestartOutcome::kStartFailed;
  }
  ::close(lock);
  return outcome;
}

// Waits for the service's process and applies the failure actions as the
// system's manager does: a restart waits its delay first, and a restart
// that cannot start the program is a failure like any other, answered by
// the next action. The first start's own failure is the starter's to
// report. A clean stop, an action of none, a deleted registration or a
// service someone else has acted on end the supervisor.
[[noreturn]] void Supervise(SpawnPlan& plan, pid_t service) {
  const std::uint64_t ownStart = OwnStartTime();
  WriteSupervisorRecord(plan, ownStart, SupervisorPhase::kWatching, 0, 0);
  FailureCount count;
  std::uint32_t inRow = 0;
  std::uint64_t expected = 0;
  bool running = true;  // false after a restart whose start failed
  for (;;) {
    if (running) {
      int status = 0;
      while (::waitpid(service, &status, 0) < 0) {
        if (errno != EINTR) ::_exit(0);
      }
      const Verdict verdict = Judge(plan, service, expected);
      if (verdict == Verdict::kStopped || (verdict == Verdict::kNeverReported && inRow == 0)) ::_exit(0);
    }
    const ServiceRecoveryAction action = count.Next(plan.recovery, NowSeconds());
    if (action.type != kActionRestart) ::_exit(0);
    ++inRow;
    WriteSupervisorRecord(plan, ownStart, SupervisorPhase::kRestartPending, inRow, action.delayMs);
    SleepMs(action.delayMs);
    const RestartOutcome outcome = Restart(plan, expected, inRow);
    if (outcome.kind == RestartOutcome::kNone) ::_exit(0);
    running = outcome.kind == RestartOutcome::kStarted;
    service = outcome.process;
    WriteSupervisorRecord(plan, ownStart, SupervisorPhase::kWatching, inRow, 0);
  }
}

// The first child of a start, in a session of its own. Without failure
// actions it forks the program and ends at once, so that init adopts the
// program; with them the program's parent is a second fork of this process,
// the supervisor, which outlives the first. `report` goes to the program
// (its id, or the errno of a failed fork negated, so that the caller never
// takes an errno for a process id).
[[noreturn]] void RunMiddleProcess(SpawnPlan& plan, int report) {
  ::setsid();
  const bool supervise = plan.recovery.count > 0;
  const pid_t middle = supervise ? ::fork() : 0;
  if (middle < 0) ReportAndExit(report, -errno);
  if (middle > 0) ::_exit(0);
  // The supervisor (or, without one, the middle process itself).
  if (supervise) {
    StreamsToNull();
    ::umask(022);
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

pid_t SpawnDetached(SpawnPlan& plan, int& error) {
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
