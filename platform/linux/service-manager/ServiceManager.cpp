// The host service manager's client: opens, queries, starts, controls,
// creates and deletes services (HostServiceManager.h); a start goes through
// Supervisor.h, after the checks of TrustedPaths.h.
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Utf16Text.h"
#include "platform/linux/Errno.h"
#include "platform/linux/FdIo.h"
#include "platform/linux/UniqueFd.h"
#include "platform/linux/service-manager/HostServiceManager.h"
#include "platform/linux/service-manager/Registration.h"
#include "platform/linux/service-manager/Supervisor.h"
#include "platform/linux/service-manager/TrustedPaths.h"

namespace tarnwall::platform {

namespace {

using Clock = std::chrono::steady_clock;
using hostsm::ServicePaths;

// How long a start waits for the program's dispatcher to connect, and a
// control for the handler's answer (the system manager's 30 seconds).
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kControlTimeout = std::chrono::seconds(30);

// Rights that every user has; anything else needs administrator rights.
constexpr std::uint32_t kManagerRightsForAll =
    kManagerConnect | kManagerEnumerateService | kManagerQueryLockStatus | kReadControl;
// Everyone may hold these on a handle, but holding one does not open the control socket. That is
// root's with mode 0600, so an interrogate from another user passes the handle check in Control
// and then gets kAccessDenied from connect.
constexpr std::uint32_t kServiceRightsForAll = kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents |
                                               kServiceInterrogate | kServiceUserDefinedControl | kReadControl;

class ManagerHandle final : public ServiceHandle {
 public:
  ManagerHandle(ServicePaths p, std::uint32_t a) : paths(std::move(p)), access(a) {}
  ServicePaths paths;  // the two directories
  std::uint32_t access;
};

class ServiceHandleImpl final : public ServiceHandle {
 public:
  ServiceHandleImpl(ServicePaths p, std::uint32_t a, std::string n)
      : paths(std::move(p)), access(a), name(std::move(n)) {}
  ServicePaths paths;  // the service's two folders
  std::uint32_t access;
  std::string name;
};

bool IsAdministrator() { return ::geteuid() == 0; }

// AT_EACCESS tests the effective ids, in line with IsAdministrator; the default would test the
// real ones. Root can fail this too, for example on a read-only file system.
bool Writable(const std::filesystem::path& dir) { return ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0; }

// Follows symbolic links. A missing path and a failed stat both count as no directory.
bool IsDirectory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ServiceStatus CurrentStatus(const ServicePaths& paths, std::uint32_t* pid = nullptr) {
  return hostsm::EffectiveStatus(hostsm::ReadStatusRecord(paths.runtime), pid);
}

// The access a control code needs on the service handle; 0 for a code that
// cannot be sent.
std::uint32_t AccessForControl(std::uint32_t control) {
  if (control == kServiceControlStop) return kServiceStop;
  // The range test relies on the codes from ParamChange to NetBindDisable being consecutive.
  if (control == kServiceControlPause || control == kServiceControlContinue ||
      (control >= kServiceControlParamChange && control <= kServiceControlNetBindDisable)) {
    return kServicePauseContinue;
  }
  if (control == kServiceControlInterrogate) return kServiceInterrogate;
  if (control >= kServiceControlUserFirst && control <= kServiceControlUserLast) return kServiceUserDefinedControl;
  // Control turns this 0 into kInvalidParameter before it looks at the handle's rights or the
  // service.
  return 0;
}

// Ends a supervisor that waits to restart the service, exactly that process
// (a process descriptor, so a reused id is never hit). Call under the start
// lock: a supervisor restarts only while it holds it. True when one was
// waiting.
bool CancelPendingRestart(const ServicePaths& paths) {
  const auto supervisor = hostsm::LiveSupervisor(paths.runtime);
  if (!supervisor || supervisor->phase != hostsm::SupervisorPhase::kRestartPending) return false;
  const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, supervisor->processId, 0)));
  if (!process) return false;
  if (hostsm::ProcessStartTime(static_cast<pid_t>(supervisor->processId)) != supervisor->processStartTime) return false;
  return ::syscall(SYS_pidfd_send_signal, process.Get(), SIGKILL, nullptr, 0) == 0;
}

// A stopped service's record after a stop by request: a later restart by an
// old supervisor finds it changed and gives up.
Result WriteStoppedRecord(const ServicePaths& paths) {
  hostsm::StatusRecord stopped;
  stopped.status.serviceType = kServiceWin32OwnProcess;
  stopped.status.currentState = kServiceStopped;
  return hostsm::WriteStatusRecord(paths.runtime, stopped);
}

// The start lock of the service, taken; an empty descriptor with `error`.
UniqueFd TakeStartLock(const ServicePaths& paths, Result& error) {
  int err = 0;
  UniqueFd lock =
      OpenFile((paths.runtime / hostsm::kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600, err);
  if (!lock) {
    error = ResultFromErrno(err);
    return lock;
  }
  while (::flock(lock.Get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  error = kSuccess;
  return lock;
}

// Registrations made by an earlier release lie in the runtime folder, which a
// boot empties: the first administrator's call that opens such a service
// moves its registration where it is kept. Quiet when there is none.
void AdoptEarlierRegistration(const ServicePaths& paths) {
  if (paths.runtime == paths.registration || !IsAdministrator()) return;
  if (hostsm::ReadRegistration(paths.registration)) return;
  const auto binary = hostsm::ReadRegistration(paths.runtime);
  if (!binary || hostsm::MakeDirectories(paths.registration, 0755) != kSuccess) return;
  if (const auto config = hostsm::ReadConfig(paths.runtime)) {
    if (hostsm::WriteConfig(paths.registration, *config) != kSuccess) return;
  }
  if (hostsm::WriteRegistration(paths.registration, *binary) != kSuccess) return;
  std::error_code ec;
  std::filesystem::remove(paths.runtime / hostsm::kRegistrationFile, ec);
  std::filesystem::remove(paths.runtime / hostsm::kConfigFile, ec);
}

class HostServiceManagerClient final : public ServiceManagerClient {
 public:
  std::unique_ptr<ServiceHandle> OpenManager(std::uint32_t access, Result& error) override;
  std::unique_ptr<ServiceHandle> OpenService(ServiceHandle& manager, const std::u16string& name, std::uint32_t access,
                                             Result& error) override;
  Result QueryStatus(ServiceHandle& service, ServiceStatus& status) override {
    std::uint32_t pid = 0;
    return QueryStatusProcess(service, status, pid);
  }
  Result QueryStatusProcess(ServiceHandle& service, ServiceStatus& status, std::uint32_t& processId) override;
  Result Start(ServiceHandle& service) override;
  Result Control(ServiceHandle& service, std::uint32_t control, ServiceStatus& status) override;
  Result Create(ServiceHandle& manager, const std::u16string& name, const std::filesystem::path& binary) override;
  Result Configure(ServiceHandle& service, const ServiceConfig& config) override;
  Result QueryConfig(ServiceHandle& service, ServiceConfig& config) override;
  Result Delete(ServiceHandle& service) override;
  Result QueryRecovery(ServiceHandle& service, RecoveryState& recovery) override;
  Result EnumerateServices(ServiceHandle& manager, std::vector<std::u16string>& names) override;
  std::string LastErrorDetail() const override {
    std::lock_guard lock(detailMutex);
    return detail;
  }

 private:
  // `code`, remembering what more there is to say about it.
  Result Fail(Result code, std::string text) {
    std::lock_guard lock(detailMutex);
    detail = std::move(text);
    return code;
  }
  // Each call starts with nothing more to say.
  void ClearDetail() {
    std::lock_guard lock(detailMutex);
    detail.clear();
  }
  Result CheckStartable(const ServicePaths& paths, const std::filesystem::path& binary, std::filesystem::path& program);
  Result StartLocked(ServiceHandleImpl& s, const std::filesystem::path& binary);
  Result AwaitConnection(const ServicePaths& paths, pid_t child);
  Result StopPendingRestart(ServiceHandleImpl& s, ServiceStatus& status, bool& handled);
  Result SendControl(ServiceHandleImpl& s, std::uint32_t control, ServiceStatus& status);

  mutable std::mutex detailMutex;
  std::string detail;
};

std::unique_ptr<ServiceHandle> HostServiceManagerClient::OpenManager(std::uint32_t access, Result& error) {
  ServicePaths paths{hostsm::StateDirectory(), hostsm::RuntimeDirectory()};
  if ((access & ~kManagerRightsForAll) != 0 &&
      (!IsAdministrator() || (IsDirectory(paths.registration) && !Writable(paths.registration)))) {
    error = kAccessDenied;
    return nullptr;
  }
  error = kSuccess;
  return std::make_unique<ManagerHandle>(std::move(paths), access);
}

std::unique_ptr<ServiceHandle> HostServiceManagerClient::OpenService(ServiceHandle& manager, const std::u16string& name,
                                                                     std::uint32_t access, Result& error) {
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
  ServicePaths paths{m->paths.registration / narrow, m->paths.runtime / narrow};
  AdoptEarlierRegistration(paths);
  if (!hostsm::ReadRegistration(paths.registration)) {
    error = kServiceDoesNotExist;
    return nullptr;
  }
  if ((access & ~kServiceRightsForAll) != 0 && (!IsAdministrator() || !Writable(paths.registration))) {
    error = kAccessDenied;
    return nullptr;
  }
  error = kSuccess;
  return std::make_unique<ServiceHandleImpl>(std::move(paths), access, narrow);
}

Result HostServiceManagerClient::QueryStatusProcess(ServiceHandle& service, ServiceStatus& status,
                                                    std::uint32_t& processId) {
  processId = 0;
  auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
  if (s == nullptr) return kInvalidHandle;
  if ((s->access & kServiceQueryStatus) == 0) return kAccessDenied;
  if (!hostsm::ReadRegistration(s->paths.registration)) return kServiceDoesNotExist;
  status = CurrentStatus(s->paths, &processId);
  return kSuccess;
}

Result HostServiceManagerClient::Start(ServiceHandle& service) {
  ClearDetail();
  auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
  if (s == nullptr) return kInvalidHandle;
  if ((s->access & kServiceStart) == 0 || !IsAdministrator()) return kAccessDenied;
  const auto binary = hostsm::ReadRegistration(s->paths.registration);
  if (!binary) return kServiceDoesNotExist;
  // As the system's manager: a disabled service is started by nobody until
  // its start type changes.
  if (const auto config = hostsm::ReadConfig(s->paths.registration); config && config->startType == kServiceDisabled) {
    return kServiceIsDisabled;
  }
  // The runtime folder is made afresh after a boot.
  if (const Result made = hostsm::MakeDirectories(s->paths.runtime, 0755); made != kSuccess) {
    return Fail(made, "cannot make " + s->paths.runtime.string());
  }
  // One start at a time; the lock file is root's, so it is also the rights
  // check of the directory itself.
  Result error = kSuccess;
  const UniqueFd lock = TakeStartLock(s->paths, error);
  if (!lock) return error;
  return StartLocked(*s, *binary);
}

// Whether the program and its registration may be started as root: each
// and every folder above it root's and writable by nobody else. `program`
// gets the program's canonical path, which the start then runs.
Result HostServiceManagerClient::CheckStartable(const ServicePaths& paths, const std::filesystem::path& binary,
                                                std::filesystem::path& program) {
  std::error_code ec;
  program = std::filesystem::canonical(binary, ec);
  if (ec) return ResultFromErrno(ec.value());
  // Each by its canonical path: a link on the way is judged by where it
  // leads, and the link itself lies in a folder that is judged too.
  std::vector<std::filesystem::path> trusted = {program, paths.registration / hostsm::kRegistrationFile, paths.runtime};
  if (const auto config = paths.registration / hostsm::kConfigFile; std::filesystem::exists(config, ec)) {
    trusted.push_back(config);
  }
  std::string problem;
  for (const auto& path : trusted) {
    const auto real = std::filesystem::canonical(path, ec);
    if (ec) return Fail(ResultFromErrno(ec.value()), "not started: " + path.string() + " cannot be resolved");
    if (!hostsm::CheckTrustedPath(real, problem)) return Fail(kAccessDenied, "not started: " + problem);
  }
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(kAccessDenied, "not started: " + program.string() + " is not a regular file");
  }
  return kSuccess;
}

Result HostServiceManagerClient::StartLocked(ServiceHandleImpl& s, const std::filesystem::path& binary) {
  // A process that was killed may take long to end (it releases what it
  // held first); it runs nothing more, so the start waits for it rather
  // than refusing, within the start's own time.
  const auto record = hostsm::ReadStatusRecord(s.paths.runtime);
  const auto waitUntil = Clock::now() + kStartTimeout;
  while (record && record->status.currentState != kServiceStopped &&
         !hostsm::ProcessStartTime(static_cast<pid_t>(record->processId)) &&
         hostsm::ProcessExists(static_cast<pid_t>(record->processId), record->processStartTime) &&
         Clock::now() < waitUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto before = hostsm::EffectiveStatus(record, nullptr);
  if (before.currentState != kServiceStopped) return kServiceAlreadyRunning;

  std::filesystem::path program;
  if (const Result trusted = CheckStartable(s.paths, binary, program); trusted != kSuccess) return trusted;

  // A start by hand takes the place of a restart that waits its delay, and
  // counts the unexpected ends before it.
  const auto supervisor = hostsm::LiveSupervisor(s.paths.runtime);
  std::uint32_t restarts = 0;
  if (before.win32ExitCode == kProcessAborted) restarts = supervisor ? std::max(supervisor->failures, 1U) : 1U;
  CancelPendingRestart(s.paths);

  hostsm::SpawnPlan plan;
  hostsm::MakeSpawnPlan(plan, program, s.paths, s.name, hostsm::ReadConfig(s.paths.registration), restarts);
  int err = 0;
  const pid_t child = hostsm::SpawnDetached(plan, err);
  if (child < 0) return ResultFromErrno(err);
  return AwaitConnection(s.paths, child);
}

// The start has arrived when the program's dispatcher has written a record
// naming its process; a program that ends first, or never connects, was no
// service.
Result HostServiceManagerClient::AwaitConnection(const ServicePaths& paths, pid_t child) {
  const auto childStart = hostsm::ProcessStartTime(child);
  const auto deadline = Clock::now() + kStartTimeout;
  while (childStart) {
    const auto record = hostsm::ReadStatusRecord(paths.runtime);
    if (record && record->processId == static_cast<std::uint32_t>(child) && record->processStartTime == *childStart) {
      return kSuccess;
    }
    const auto now = hostsm::ProcessStartTime(child);
    if (!now || *now != *childStart) return Fail(kServiceRequestTimeout, "the program ended before it connected");
    if (Clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      return Fail(kServiceRequestTimeout, "the program did not connect in time and was ended");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Gone before it could even be looked at.
  const auto record = hostsm::ReadStatusRecord(paths.runtime);
  if (record && record->processId == static_cast<std::uint32_t>(child)) return kSuccess;
  return Fail(kServiceRequestTimeout, "the program ended before it connected");
}

// A stop of a service that waits to be restarted cancels the restart: the
// stop has then been carried out. `handled` says whether there was one.
Result HostServiceManagerClient::StopPendingRestart(ServiceHandleImpl& s, ServiceStatus& status, bool& handled) {
  handled = false;
  if (!hostsm::LiveSupervisor(s.paths.runtime)) return kSuccess;
  Result error = kSuccess;
  const UniqueFd lock = TakeStartLock(s.paths, error);
  if (!lock) return error;
  if (CurrentStatus(s.paths).currentState != kServiceStopped) return kSuccess;  // restarted meanwhile
  if (!CancelPendingRestart(s.paths)) return kSuccess;
  handled = true;
  if (const Result written = WriteStoppedRecord(s.paths); written != kSuccess) return written;
  status = CurrentStatus(s.paths);
  return kSuccess;
}

Result HostServiceManagerClient::Control(ServiceHandle& service, std::uint32_t control, ServiceStatus& status) {
  ClearDetail();
  auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
  if (s == nullptr) return kInvalidHandle;
  const std::uint32_t needed = AccessForControl(control);
  if (needed == 0) return kInvalidParameter;
  if ((s->access & needed) == 0) return kAccessDenied;

  if (CurrentStatus(s->paths).currentState == kServiceStopped && control == kServiceControlStop) {
    bool handled = false;
    const Result cancelled = StopPendingRestart(*s, status, handled);
    if (handled || cancelled != kSuccess) return cancelled;
  }
  const ServiceStatus latest = CurrentStatus(s->paths);
  if (latest.currentState == kServiceStopped) {
    status = latest;
    return kServiceNotActive;
  }
  return SendControl(*s, control, status);
}

// The exchange over the control socket. The service first says that it has
// taken the code; a control it has not taken by the deadline is withdrawn
// (the connection is shut first, so it can no longer take it), one it has
// taken and not answered is still pending, and the detail says which.
Result HostServiceManagerClient::SendControl(ServiceHandleImpl& s, std::uint32_t control, ServiceStatus& status) {
  const auto path = s.paths.runtime / hostsm::kControlSocket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return kFilenameTooLong;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ResultFromErrno(errno);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EACCES || errno == EPERM) return kAccessDenied;
    status = CurrentStatus(s.paths);
    return kServiceNotActive;  // no socket, or nobody serving it
  }
  // One deadline for the whole exchange, the handler's work included.
  const Deadline deadline = DeadlineIn(kControlTimeout);
  const hostsm::ControlRequest request{control};
  std::uint8_t taken = 0;
  if (WriteAll(fd.Get(), &request, sizeof request, deadline) != 0 ||
      ReadExactly(fd.Get(), &taken, sizeof taken, deadline) != 0) {
    ::shutdown(fd.Get(), SHUT_RDWR);
    if (::recv(fd.Get(), &taken, sizeof taken, MSG_DONTWAIT) != 1) {
      return Fail(kServiceRequestTimeout, "the control was withdrawn: the service never carries it out");
    }
  }
  hostsm::ControlReply reply{};
  if (ReadExactly(fd.Get(), &reply, sizeof reply, deadline) != 0) {
    return Fail(kServiceRequestTimeout, "the service took the control and has not answered: it is still pending");
  }
  status = hostsm::FromFields(reply.fields);
  return reply.result;
}

Result HostServiceManagerClient::Create(ServiceHandle& manager, const std::u16string& name,
                                        const std::filesystem::path& binary) {
  ClearDetail();
  auto* m = dynamic_cast<ManagerHandle*>(&manager);
  if (m == nullptr) return kInvalidHandle;
  if ((m->access & kManagerCreateService) == 0 || !IsAdministrator()) return kAccessDenied;
  if (!hostsm::ValidServiceName(name)) return kInvalidName;
  if (binary.empty()) return kInvalidParameter;
  std::error_code ec;
  const auto program = std::filesystem::absolute(binary, ec);
  if (ec) return kInvalidParameter;

  // Every folder the manager makes gets its mode whatever the umask.
  if (const Result made = hostsm::MakeDirectories(m->paths.registration, 0755); made != kSuccess) {
    return Fail(made, "cannot make " + m->paths.registration.string());
  }
  if (!Writable(m->paths.registration)) return kAccessDenied;
  const auto serviceDir = m->paths.registration / hostsm::NarrowName(name);
  if (::mkdir(serviceDir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return ResultFromErrno(errno);
    if (hostsm::ReadRegistration(serviceDir)) return kServiceExists;
  }
  if (::chmod(serviceDir.c_str(), 0755) != 0) return ResultFromErrno(errno);
  return hostsm::WriteRegistration(serviceDir, program);
}

Result HostServiceManagerClient::Configure(ServiceHandle& service, const ServiceConfig& config) {
  auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
  if (s == nullptr) return kInvalidHandle;
  if ((s->access & kServiceChangeConfig) == 0 || !IsAdministrator()) return kAccessDenied;
  if (!hostsm::ReadRegistration(s->paths.registration)) return kServiceDoesNotExist;
  if (config.startType != kServiceAutoStart && config.startType != kServiceDemandStart &&
      config.startType != kServiceDisabled) {
    return kInvalidParameter;
  }
  if (config.actions.size() > hostsm::Recovery::kMaxActions) return kInvalidParameter;
  for (const auto& a : config.actions) {
    if (a.type != kActionNone && a.type != kActionRestart) return kInvalidParameter;
  }
  return hostsm::WriteConfig(s->paths.registration, config);
}

Result HostServiceManagerClient::QueryConfig(ServiceHandle& service, ServiceConfig& config) {
  auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
  if (s == nullptr) return kInvalidHandle;
  if ((s->access & kServiceQueryConfig) == 0) return kAccessDenied;
  if (!hostsm::ReadRegistration(s->paths.registration)) return kServiceDoesNotExist;
  // A registration never configured: a demand start, named by its name.
  config = hostsm::ReadConfig(s->paths.registration)
               .value_or(ServiceConfig{kServiceDemandStart, Utf8ToUtf16(s->name), {}, 0, {}, false});
  return kSuccess;
}

Result HostServiceManagerClient::Delete(ServiceHandle& service) {
  auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
  if (s == nullptr) return kInvalidHandle;
  if ((s->access & kServiceDelete) == 0 || !IsAdministrator()) return kAccessDenied;
  if (!hostsm::ReadRegistration(s->paths.registration)) return kServiceDoesNotExist;
  // Under the start lock, so no restart runs meanwhile; a restart that waits
  // its delay goes with the registration.
  Result error = kSuccess;
  UniqueFd lock;
  if (IsDirectory(s->paths.runtime)) {
    lock = TakeStartLock(s->paths, error);
    if (!lock) return error;
  }
  // A running service keeps its registration: stop it first.
  if (CurrentStatus(s->paths).currentState != kServiceStopped) return kServiceAlreadyRunning;
  CancelPendingRestart(s->paths);
  std::error_code ec;
  std::filesystem::remove_all(s->paths.registration, ec);
  if (ec) return ResultFromErrno(ec.value());
  if (s->paths.runtime != s->paths.registration) std::filesystem::remove_all(s->paths.runtime, ec);
  return ec ? ResultFromErrno(ec.value()) : kSuccess;
}

Result HostServiceManagerClient::QueryRecovery(ServiceHandle& service, RecoveryState& recovery) {
  recovery = {};
  auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
  if (s == nullptr) return kInvalidHandle;
  if ((s->access & kServiceQueryStatus) == 0) return kAccessDenied;
  if (!hostsm::ReadRegistration(s->paths.registration)) return kServiceDoesNotExist;
  if (!hostsm::HasRestartAction(hostsm::ReadConfig(s->paths.registration))) return kSuccess;
  const ServiceStatus status = CurrentStatus(s->paths);
  if (const auto supervisor = hostsm::LiveSupervisor(s->paths.runtime)) {
    const bool pending = supervisor->phase == hostsm::SupervisorPhase::kRestartPending;
    recovery.state = pending ? RecoveryState::kRestartPending : RecoveryState::kOn;
    recovery.failuresInRow = supervisor->failures;
    recovery.delayMs = pending ? supervisor->delayMs : 0;
  } else if (status.currentState != kServiceStopped || status.win32ExitCode == kProcessAborted) {
    recovery.state = RecoveryState::kOff;
  }
  return kSuccess;
}

Result HostServiceManagerClient::EnumerateServices(ServiceHandle& manager, std::vector<std::u16string>& names) {
  names.clear();
  auto* m = dynamic_cast<ManagerHandle*>(&manager);
  if (m == nullptr) return kInvalidHandle;
  std::error_code ec;
  std::filesystem::directory_iterator it(m->paths.registration, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? kSuccess : ResultFromErrno(ec.value());
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const std::u16string wide(name.begin(), name.end());
    if (hostsm::ValidServiceName(wide) && hostsm::ReadRegistration(entry.path())) names.push_back(wide);
  }
  std::sort(names.begin(), names.end());
  return kSuccess;
}

}  // namespace

std::unique_ptr<ServiceManagerClient> MakeSystemServiceManagerClient() {
  return std::make_unique<HostServiceManagerClient>();
}

}  // namespace tarnwall::platform
