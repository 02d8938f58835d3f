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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/FdIo.h"
#include "platform/linux/HostServiceManager.h"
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
constexpr std::uint32_t kReadControl = 0x20000;
constexpr std::uint32_t kManagerRightsForAll = 0x0001 | kManagerEnumerateService | kManagerQueryLockStatus | kReadControl;
constexpr std::uint32_t kServiceRightsForAll =
    0x0001 | kServiceQueryStatus | 0x0008 | kServiceInterrogate | kServiceUserDefinedControl | kReadControl;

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
  return hostsm::FromErrno(
      ReplaceFile(serviceDir / hostsm::kRegistrationFile, 0644, Durability::Cached, binary.native()));
}

// The access a control code needs on the service handle; 0 for a code that
// cannot be sent.
std::uint32_t AccessForControl(std::uint32_t control) {
  if (control == kServiceControlStop) return kServiceStop;
  if (control == 2 || control == 3 || (control >= 6 && control <= 10)) return 0x0040;  // SERVICE_PAUSE_CONTINUE
  if (control == kServiceControlInterrogate) return kServiceInterrogate;
  if (control >= 128 && control <= 255) return kServiceUserDefinedControl;
  return 0;
}

// Everything the started program gets, prepared before the fork: after it
// only async-signal-safe calls may run, since the caller may have threads.
struct SpawnPlan {
  std::string binary;
  std::vector<std::string> environmentText;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

SpawnPlan MakeSpawnPlan(const std::filesystem::path& binary, const std::filesystem::path& stateDir,
                        const std::string& name) {
  SpawnPlan plan;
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
  [[maybe_unused]] auto n = ::write(fd, &err, sizeof err);
  ::_exit(127);
}

// Starts the program detached: a new session, reparented to init by a
// double fork so that no caller ever has to reap it, standard streams on
// /dev/null, the root directory as working directory. Returns the program's
// process id, or the errno of what failed.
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
    const pid_t second = ::fork();
    if (second < 0) {
      // Reported in the place of the program's id, negated, so that the
      // caller never takes an errno for a process id.
      const pid_t failed = -errno;
      [[maybe_unused]] auto n = ::write(report[1], &failed, sizeof failed);
      ::_exit(127);
    }
    if (second > 0) ::_exit(0);
    const pid_t self = ::getpid();
    if (::write(report[1], &self, sizeof self) != sizeof self) ::_exit(127);
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::signal(sig, SIG_DFL);
    ::umask(022);
    if (::chdir("/") != 0) ReportAndExit(report[1], errno);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ReportAndExit(report[1], errno);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Nothing of the caller's but the three streams reaches the service.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(plan.binary.c_str(), plan.argv.data(), plan.envp.data());
    ReportAndExit(report[1], errno);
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
    const UniqueFd lock = OpenFile((s->directory / hostsm::kLockFile).c_str(),
                                   O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600, error);
    if (!lock) return hostsm::FromErrno(error);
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
    if (!fd) return hostsm::FromErrno(errno);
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
      if (ec) return hostsm::FromErrno(ec.value());
      ::chmod(m->directory.c_str(), 0755);
    }
    if (!Writable(m->directory)) return kAccessDenied;
    const auto serviceDir = m->directory / hostsm::NarrowName(name);
    if (::mkdir(serviceDir.c_str(), 0755) != 0) {
      if (errno != EEXIST) return hostsm::FromErrno(errno);
      if (ReadRegistration(serviceDir)) return kServiceExists;
    }
    ::chmod(serviceDir.c_str(), 0755);
    return WriteRegistration(serviceDir, program);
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
    return ec ? hostsm::FromErrno(ec.value()) : kSuccess;
  }

 private:
  Result StartLocked(ServiceHandleImpl& s, const std::filesystem::path& binary) {
    const auto before = hostsm::EffectiveStatus(hostsm::ReadStatusRecord(s.directory), nullptr);
    if (before.currentState != kServiceStopped) return kServiceAlreadyRunning;

    const SpawnPlan plan = MakeSpawnPlan(binary, s.directory.parent_path(), s.name);
    int err = 0;
    const pid_t child = SpawnDetached(plan, err);
    if (child < 0) return hostsm::FromErrno(err);

    // The start has arrived when the program's dispatcher has written a
    // record naming its process; a program that ends first, or never
    // connects, was no service.
    const auto childStart = hostsm::ProcessStartTime(child);
    const auto deadline = Clock::now() + kStartTimeout;
    while (childStart) {
      const auto record = hostsm::ReadStatusRecord(s.directory);
      if (record && record->processId == static_cast<std::uint32_t>(child) &&
          record->processStartTime == *childStart) {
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
