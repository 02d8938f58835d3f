// The host service manager's client: opens, queries, starts, controls,
// creates and deletes services in the state directory (HostServiceManager.h).
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Utf16Text.h"

#include "platform/linux/Errno.h"
#include "platform/linux/FdIo.h"
#include "platform/linux/service-manager/HostServiceManager.h"
#include "platform/linux/UniqueFd.h"

extern char** environ;

namespace tarnwall::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a start waits for the program's dispatcher to connect, and a
// control for the handler's answer (the system manager's 30 seconds).
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kControlTimeout = std::chrono::seconds(30);

// Rights that every user has; anything else needs administrator rights.
constexpr std::uint32_t kManagerRightsForAll =
    kManagerConnect | kManagerEnumerateService | kManagerQueryLockStatus | kReadControl;
constexpr std::uint32_t kServiceRightsForAll = kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents |
                                               kServiceInterrogate | kServiceUserDefinedControl | kReadControl;

class HostHandle : public ServiceHandle {
 public:
  HostHandle(std::filesystem::path d, std::uint32_t a) : directory(std::move(d)), access(a) {}
  std::filesystem::path directory;  // the state directory, or the service's folder
  std::uint32_t access;
};

class ManagerHandle final : public HostHandle {
 public:
  using HostHandle::HostHandle;
};

class ServiceHandleImpl final : public HostHandle {
 public:
  ServiceHandleImpl(std::filesystem::path d, std::uint32_t a, std::string n)
      : HostHandle(std::move(d), a), name(std::move(n)) {}
  std::string name;
};

bool IsAdministrator() { return ::geteuid() == 0; }

bool Writable(const std::filesystem::path& dir) { return ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0; }

bool IsDirectory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::filesystem::path> ReadRegistration(const std::filesystem::path& serviceDir) {
  std::ifstream in(serviceDir / hostsm::kRegistrationFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

Result WriteRegistration(const std::filesystem::path& serviceDir, const std::filesystem::path& binary) {
  return ResultFromErrno(
      ReplaceFile(serviceDir / hostsm::kRegistrationFile, 0644, Durability::Cached, binary.native()));
}

// The access a control code needs on the service handle; 0 for a code that
// cannot be sent.
std::uint32_t AccessForControl(std::uint32_t control) {
  if (control == kServiceControlStop) return kServiceStop;
  if (control == kServiceControlPause || control == kServiceControlContinue ||
      (control >= kServiceControlParamChange && control <= kServiceControlNetBindDisable)) {
    return kServicePauseContinue;
  }
  if (control == kServiceControlInterrogate) return kServiceInterrogate;
  if (control >= kServiceControlUserFirst && control <= kServiceControlUserLast) return kServiceUserDefinedControl;
  return 0;
}

// The registration's configuration file: one setting a line, texts in UTF-8
// to the end of their line.
//   start_type <n>
//   reset_period <seconds>
//   non_crash <0|1>
//   action <type> <delay ms>      (one line per failure action, in order)
//   display_name <text>
//   description <text>
std::string ConfigText(const ServiceConfig& c) {
  std::string text = "start_type " + std::to_string(c.startType) + "\nreset_period " +
                     std::to_string(c.resetPeriodSeconds) + "\nnon_crash " + (c.failureActionsOnNonCrash ? "1" : "0") +
                     "\n";
  for (const auto& a : c.actions) text += "action " + std::to_string(a.type) + " " + std::to_string(a.delayMs) + "\n";
  const auto line = [](std::u16string_view t) {
    std::string u = Utf16ToUtf8(t);
    std::replace(u.begin(), u.end(), '\n', ' ');
    return u;
  };
  return text + "display_name " + line(c.displayName) + "\ndescription " + line(c.description) + "\n";
}

std::optional<ServiceConfig> ReadConfig(const std::filesystem::path& serviceDir) {
  std::ifstream in(serviceDir / hostsm::kConfigFile, std::ios::binary);
  if (!in) return std::nullopt;
  ServiceConfig c;
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    const auto number = [&value](std::size_t at = 0) {
      return static_cast<std::uint32_t>(std::strtoul(value.c_str() + at, nullptr, 10));
    };
    if (key == "start_type")
      c.startType = number();
    else if (key == "reset_period")
      c.resetPeriodSeconds = number();
    else if (key == "non_crash")
      c.failureActionsOnNonCrash = value == "1";
    else if (key == "action")
      c.actions.push_back({number(), number(value.find(' ') == std::string::npos ? value.size() : value.find(' '))});
    else if (key == "display_name")
      c.displayName = Utf8ToUtf16(value);
    else if (key == "description")
      c.description = Utf8ToUtf16(value);
  }
  return c;
}

// The failure actions as the supervisor needs them, in fixed storage: it
// reads them after the fork, where nothing may allocate.
struct Recovery {
  static constexpr std::size_t kMaxActions = 8;
  std::array<ServiceRecoveryAction, kMaxActions> actions{};
  std::size_t count = 0;
  std::uint32_t resetPeriodSeconds = 0;
  bool onNonCrash = false;
};

// Everything the started program gets, prepared before the fork: after it
// only async-signal-safe calls may run, since the caller may have threads.
struct SpawnPlan {
  std::string binary;
  std::vector<std::string> environmentText;
  std::vector<char*> argv;
  std::vector<char*> envp;
  // With failure actions, a supervisor stays behind (see Supervise).
  Recovery recovery;
  std::string statusPath;
  std::string registrationPath;
  std::string lockPath;
};

SpawnPlan MakeSpawnPlan(const std::filesystem::path& binary, const std::filesystem::path& serviceDir,
                        const std::string& name) {
  const std::filesystem::path stateDir = serviceDir.parent_path();
  SpawnPlan plan;
  if (const auto config = ReadConfig(serviceDir)) {
    for (const auto& action : config->actions) {
      if (plan.recovery.count == Recovery::kMaxActions) break;
      plan.recovery.actions[plan.recovery.count++] = action;
    }
    plan.recovery.resetPeriodSeconds = config->resetPeriodSeconds;
    plan.recovery.onNonCrash = config->failureActionsOnNonCrash;
  }
  plan.statusPath = (serviceDir / hostsm::kStatusFile).native();
  plan.registrationPath = (serviceDir / hostsm::kRegistrationFile).native();
  plan.lockPath = (serviceDir / hostsm::kLockFile).native();
  plan.binary = binary.native();
  const std::string dirPrefix = std::string(hostsm::kDirectoryVariable) + "=";
  const std::string handshakePrefix = std::string(hostsm::kHandshakeVariable) + "=";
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

[[noreturn]] void ReportAndExit(int fd, int err) {
  if (fd >= 0) [[maybe_unused]]
    auto n = ::write(fd, &err, sizeof err);
  ::_exit(127);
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
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ReportAndExit(report, errno);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  // Nothing of the caller's but the three streams reaches the service.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.binary.c_str(), plan.argv.data(), plan.envp.data());
  ReportAndExit(report, errno);
}

// ---- the supervisor --------------------------------------------------------
// Only async-signal-safe calls from here to the end of Supervise: it runs in
// a fork of a caller that may have threads, and never execs.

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

// Waits for the service's process and applies the failure actions as the
// system's manager does: a process that ends without having reported
// STOPPED failed (killed, crashed); one that reported STOPPED with a non-zero
// exit code failed too when the registration says so. The n-th failure
// within the reset period of the first takes the n-th action (the last one
// repeats); a restart waits its delay, then starts the program again under
// the start lock, unless the service was deleted or runs again meanwhile.
// A service that stops cleanly, or that never wrote a record of its own (a
// failed start, which the starter reports), ends the supervisor.
[[noreturn]] void Supervise(const SpawnPlan& plan, pid_t service) {
  std::size_t failures = 0;
  std::int64_t firstFailure = 0;
  for (;;) {
    int status = 0;
    while (::waitpid(service, &status, 0) < 0) {
      if (errno != EINTR) ::_exit(0);
    }
    const Ending ending = ReadEnding(plan.statusPath.c_str());
    if (!ending.read || ending.pid != static_cast<std::uint64_t>(service)) ::_exit(0);
    const bool reportedStop = ending.state == kServiceStopped;
    if (reportedStop && (ending.exitCode == 0 || !plan.recovery.onNonCrash)) ::_exit(0);
    const std::int64_t now = NowSeconds();
    if (failures == 0 || now - firstFailure >= static_cast<std::int64_t>(plan.recovery.resetPeriodSeconds)) {
      failures = 0;
      firstFailure = now;
    }
    const ServiceRecoveryAction action =
        plan.recovery.actions[failures < plan.recovery.count ? failures : plan.recovery.count - 1];
    ++failures;
    if (action.type != kActionRestart) ::_exit(0);
    SleepMs(action.delayMs);

    const int lock = ::open(plan.lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (lock < 0) ::_exit(0);  // deleted
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::access(plan.registrationPath.c_str(), F_OK) != 0) ::_exit(0);
    const Ending now2 = ReadEnding(plan.statusPath.c_str());
    if (now2.read && now2.pid != static_cast<std::uint64_t>(service) && now2.state != kServiceStopped &&
        ::kill(static_cast<pid_t>(now2.pid), 0) == 0) {
      ::_exit(0);  // started again by someone else
    }
    const pid_t next = ::fork();
    if (next < 0) ::_exit(0);
    if (next == 0) {
      ::close(lock);
      ExecService(plan, -1);
    }
    service = next;
    // Held until the new process's record names it (as a start does), so
    // no start by hand runs a second one meanwhile; 30 s at most.
    for (int i = 0; i < 3000; ++i) {
      const Ending started = ReadEnding(plan.statusPath.c_str());
      if (started.read && started.pid == static_cast<std::uint64_t>(service)) break;
      if (::waitpid(service, &status, WNOHANG) == service) break;
      SleepMs(10);
    }
    ::close(lock);
  }
}

// Starts the program detached: a new session, reparented to init by a
// double fork so that no caller ever has to reap it, standard streams on
// /dev/null, the root directory as working directory. With failure actions
// the middle process stays as the program's supervisor (Supervise), holding
// none of the caller's descriptors. Returns the program's process id, or
// the errno of what failed.
pid_t SpawnDetached(const SpawnPlan& plan, int& error) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  UniqueFd reportRead(pipeEnds[0]);
  UniqueFd reportWrite(pipeEnds[1]);
  const int report[2] = {reportRead.Get(), reportWrite.Get()};
  const pid_t first = ::fork();
  if (first < 0) {
    error = errno;
    return -1;
  }
  if (first == 0) {
    // From here on only async-signal-safe calls, and no destructor runs:
    // every way out is _exit or exec.
    ::close(report[0]);
    ::setsid();
    const bool supervise = plan.recovery.count > 0;
    const pid_t middle = supervise ? ::fork() : 0;
    if (middle < 0) ReportAndExit(report[1], -errno);
    if (middle > 0) ::_exit(0);
    // The supervisor (or, without one, the middle process itself).
    if (supervise) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      if (::chdir("/") != 0) ::_exit(127);
    }
    const pid_t second = ::fork();
    if (second < 0) {
      // Reported in the place of the program's id, negated, so that the
      // caller never takes an errno for a process id.
      const pid_t failed = -errno;
      [[maybe_unused]] auto n = ::write(report[1], &failed, sizeof failed);
      ::_exit(127);
    }
    if (second == 0) ExecService(plan, report[1]);
    if (!supervise) ::_exit(0);
    // Nothing of the caller's stays open here: not its pipes (a reader
    // waiting for their end would wait for ever) nor its locks.
    ::close_range(3, ~0U, 0);
    Supervise(plan, second);
  }
  reportWrite.Reset();  // the program's copy is the last: closed by its exec
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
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

class HostServiceManagerClient final : public ServiceManagerClient {
 public:
  std::unique_ptr<ServiceHandle> OpenManager(std::uint32_t access, Result& error) override {
    const auto dir = hostsm::StateDirectory();
    if ((access & ~kManagerRightsForAll) != 0 && (!IsAdministrator() || (IsDirectory(dir) && !Writable(dir)))) {
      error = kAccessDenied;
      return nullptr;
    }
    error = kSuccess;
    return std::make_unique<ManagerHandle>(dir, access);
  }

  std::unique_ptr<ServiceHandle> OpenService(ServiceHandle& manager, const std::u16string& name, std::uint32_t access,
                                             Result& error) override {
    auto* m = dynamic_cast<ManagerHandle*>(&manager);
    if (m == nullptr) {
      error = kInvalidHandle;
      return nullptr;
    }
    if (!hostsm::ValidServiceName(name)) {
      error = kInvalidName;
      return nullptr;
    }
    const std::string narrow = hostsm::NarrowName(name);
    const auto serviceDir = m->directory / narrow;
    if (!ReadRegistration(serviceDir)) {
      error = kServiceDoesNotExist;
      return nullptr;
    }
    if ((access & ~kServiceRightsForAll) != 0 && (!IsAdministrator() || !Writable(serviceDir))) {
      error = kAccessDenied;
      return nullptr;
    }
    error = kSuccess;
    return std::make_unique<ServiceHandleImpl>(serviceDir, access, narrow);
  }

  Result QueryStatus(ServiceHandle& service, ServiceStatus& status) override {
    std::uint32_t pid = 0;
    return QueryStatusProcess(service, status, pid);
  }

  Result QueryStatusProcess(ServiceHandle& service, ServiceStatus& status, std::uint32_t& processId) override {
    processId = 0;
    auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
    if (s == nullptr) return kInvalidHandle;
    if ((s->access & kServiceQueryStatus) == 0) return kAccessDenied;
    if (!ReadRegistration(s->directory)) return kServiceDoesNotExist;
    status = hostsm::EffectiveStatus(hostsm::ReadStatusRecord(s->directory), &processId);
    return kSuccess;
  }

  Result Start(ServiceHandle& service) override {
    auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
    if (s == nullptr) return kInvalidHandle;
    if ((s->access & kServiceStart) == 0 || !IsAdministrator()) return kAccessDenied;
    const auto binary = ReadRegistration(s->directory);
    if (!binary) return kServiceDoesNotExist;

    // One start at a time; the lock file is root's, so it is also the rights
    // check of the directory itself.
    int error = 0;
    const UniqueFd lock =
        OpenFile((s->directory / hostsm::kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600, error);
    if (!lock) return ResultFromErrno(error);
    while (::flock(lock.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    return StartLocked(*s, *binary);
  }

  Result Control(ServiceHandle& service, std::uint32_t control, ServiceStatus& status) override {
    auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
    if (s == nullptr) return kInvalidHandle;
    const std::uint32_t needed = AccessForControl(control);
    if (needed == 0) return kInvalidParameter;
    if ((s->access & needed) == 0) return kAccessDenied;

    const ServiceStatus latest = hostsm::EffectiveStatus(hostsm::ReadStatusRecord(s->directory), nullptr);
    if (latest.currentState == kServiceStopped) {
      status = latest;
      return kServiceNotActive;
    }

    const auto path = s->directory / hostsm::kControlSocket;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return kFilenameTooLong;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return ResultFromErrno(errno);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == EACCES || errno == EPERM) return kAccessDenied;
      status = latest;
      return kServiceNotActive;  // no socket, or nobody serving it
    }
    // One deadline for the whole exchange, the handler's work included.
    const Deadline deadline = DeadlineIn(kControlTimeout);
    const hostsm::ControlRequest request{control};
    hostsm::ControlReply reply{};
    const bool answered = WriteAll(fd.Get(), &request, sizeof request, deadline) == 0 &&
                          ReadExactly(fd.Get(), &reply, sizeof reply, deadline) == 0;
    if (!answered) return kServiceRequestTimeout;
    status = hostsm::FromFields(reply.fields);
    return reply.result;
  }

  Result Create(ServiceHandle& manager, const std::u16string& name, const std::filesystem::path& binary) override {
    auto* m = dynamic_cast<ManagerHandle*>(&manager);
    if (m == nullptr) return kInvalidHandle;
    if ((m->access & kManagerCreateService) == 0 || !IsAdministrator()) return kAccessDenied;
    if (!hostsm::ValidServiceName(name)) return kInvalidName;
    if (binary.empty()) return kInvalidParameter;
    std::error_code ec;
    const auto program = std::filesystem::absolute(binary, ec);
    if (ec) return kInvalidParameter;

    if (!IsDirectory(m->directory)) {
      std::filesystem::create_directories(m->directory, ec);
      if (ec) return ResultFromErrno(ec.value());
      ::chmod(m->directory.c_str(), 0755);
    }
    if (!Writable(m->directory)) return kAccessDenied;
    const auto serviceDir = m->directory / hostsm::NarrowName(name);
    if (::mkdir(serviceDir.c_str(), 0755) != 0) {
      if (errno != EEXIST) return ResultFromErrno(errno);
      if (ReadRegistration(serviceDir)) return kServiceExists;
    }
    ::chmod(serviceDir.c_str(), 0755);
    return WriteRegistration(serviceDir, program);
  }

  Result Configure(ServiceHandle& service, const ServiceConfig& config) override {
    auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
    if (s == nullptr) return kInvalidHandle;
    if ((s->access & kServiceChangeConfig) == 0 || !IsAdministrator()) return kAccessDenied;
    if (!ReadRegistration(s->directory)) return kServiceDoesNotExist;
    if (config.startType != kServiceAutoStart && config.startType != kServiceDemandStart &&
        config.startType != 4) {  // SERVICE_DISABLED
      return kInvalidParameter;
    }
    if (config.actions.size() > Recovery::kMaxActions) return kInvalidParameter;
    for (const auto& a : config.actions) {
      if (a.type != kActionNone && a.type != kActionRestart) return kInvalidParameter;
    }
    return ResultFromErrno(
        ReplaceFile(s->directory / hostsm::kConfigFile, 0644, Durability::Cached, ConfigText(config)));
  }

  Result QueryConfig(ServiceHandle& service, ServiceConfig& config) override {
    auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
    if (s == nullptr) return kInvalidHandle;
    if ((s->access & kServiceQueryConfig) == 0) return kAccessDenied;
    if (!ReadRegistration(s->directory)) return kServiceDoesNotExist;
    // A registration never configured: a demand start, named by its name.
    config =
        ReadConfig(s->directory).value_or(ServiceConfig{kServiceDemandStart, Utf8ToUtf16(s->name), {}, 0, {}, false});
    return kSuccess;
  }

  Result Delete(ServiceHandle& service) override {
    auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
    if (s == nullptr) return kInvalidHandle;
    if ((s->access & kServiceDelete) == 0 || !IsAdministrator()) return kAccessDenied;
    if (!ReadRegistration(s->directory)) return kServiceDoesNotExist;
    // A running service keeps its registration: stop it first.
    std::uint32_t pid = 0;
    const auto status = hostsm::EffectiveStatus(hostsm::ReadStatusRecord(s->directory), &pid);
    if (status.currentState != kServiceStopped) return kServiceAlreadyRunning;
    std::error_code ec;
    std::filesystem::remove_all(s->directory, ec);
    return ec ? ResultFromErrno(ec.value()) : kSuccess;
  }

 private:
  Result StartLocked(ServiceHandleImpl& s, const std::filesystem::path& binary) {
    const auto before = hostsm::EffectiveStatus(hostsm::ReadStatusRecord(s.directory), nullptr);
    if (before.currentState != kServiceStopped) return kServiceAlreadyRunning;

    const SpawnPlan plan = MakeSpawnPlan(binary, s.directory, s.name);
    int err = 0;
    const pid_t child = SpawnDetached(plan, err);
    if (child < 0) return ResultFromErrno(err);

    // The start has arrived when the program's dispatcher has written a
    // record naming its process; a program that ends first, or never
    // connects, was no service.
    const auto childStart = hostsm::ProcessStartTime(child);
    const auto deadline = Clock::now() + kStartTimeout;
    while (childStart) {
      const auto record = hostsm::ReadStatusRecord(s.directory);
      if (record && record->processId == static_cast<std::uint32_t>(child) && record->processStartTime == *childStart) {
        return kSuccess;
      }
      const auto now = hostsm::ProcessStartTime(child);
      if (!now || *now != *childStart) return kServiceRequestTimeout;
      if (Clock::now() >= deadline) {
        ::kill(child, SIGKILL);
        return kServiceRequestTimeout;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Gone before it could even be looked at.
    const auto record = hostsm::ReadStatusRecord(s.directory);
    return (record && record->processId == static_cast<std::uint32_t>(child)) ? kSuccess : kServiceRequestTimeout;
  }
};

}  // namespace

std::unique_ptr<ServiceManagerClient> MakeSystemServiceManagerClient() {
  return std::make_unique<HostServiceManagerClient>();
}

}  // namespace tarnwall::platform
