// The host service manager's client: opens, queries, starts, controls,
// creates and deletes services in the state directory (HostServiceManager.h);
// a start goes through Supervisor.h.
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/Utf16Text.h"

#include "platform/linux/Errno.h"
#include "platform/linux/FdIo.h"
#include "platform/linux/UniqueFd.h"
#include "platform/linux/service-manager/HostServiceManager.h"
#include "platform/linux/service-manager/Supervisor.h"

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
// Everyone may hold these on a handle, but holding one does not open the control socket. That is
// root's with mode 0600, so an interrogate from another user passes the handle check in Control
// and then gets kAccessDenied from connect.
constexpr std::uint32_t kServiceRightsForAll = kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents |
                                               kServiceInterrogate | kServiceUserDefinedControl | kReadControl;

// Base of both handle kinds. Callers hold plain ServiceHandle references and the client recovers
// the kind with dynamic_cast, so a manager handle passed where a service is expected gives
// kInvalidHandle.
class HostHandle : public ServiceHandle {
 public:
  HostHandle(std::filesystem::path d, std::uint32_t a) : directory(std::move(d)), access(a) {}
  std::filesystem::path directory;  // the state directory, or the service's folder
  // The bits asked for at open, unchanged. Later calls test this mask, so a right that was not
  // requested is refused even to root.
  std::uint32_t access;
};

class ManagerHandle final : public HostHandle {
 public:
  using HostHandle::HostHandle;
};

// Holds a path, not an open descriptor. The handle therefore stays usable as an object after its
// service is deleted, and calls that look for the registration then report kServiceDoesNotExist.
class ServiceHandleImpl final : public HostHandle {
 public:
  ServiceHandleImpl(std::filesystem::path d, std::uint32_t a, std::string n)
      : HostHandle(std::move(d), a), name(std::move(n)) {}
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

// A service exists exactly when this returns a value; a folder with a missing, unreadable or empty
// file is not one. The whole content is the path, with nothing trimmed.
std::optional<std::filesystem::path> ReadRegistration(const std::filesystem::path& serviceDir) {
  std::ifstream in(serviceDir / hostsm::kRegistrationFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

// Writes no line end, since ReadRegistration would take it as part of the path.
Result WriteRegistration(const std::filesystem::path& serviceDir, const std::filesystem::path& binary) {
  return ResultFromErrno(
      ReplaceFile(serviceDir / hostsm::kRegistrationFile, 0644, Durability::Cached, binary.native()));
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
  // Line order is the order of the actions, which ReadConfig rebuilds by appending. An action of
  // type 1 with a delay of 5000 becomes "action 1 5000".
  for (const auto& a : c.actions) text += "action " + std::to_string(a.type) + " " + std::to_string(a.delayMs) + "\n";
  const auto line = [](std::u16string_view t) {
    std::string u = Utf16ToUtf8(t);
    // A line break inside a text would end its setting early, and a description holding
    // "\nstart_type 2" would be read back as a second start type. The break is stored as a space
    // and does not come back on reading.
    std::replace(u.begin(), u.end(), '\n', ' ');
    return u;
  };
  return text + "display_name " + line(c.displayName) + "\ndescription " + line(c.description) + "\n";
}

// nullopt means there is no readable configuration file, which callers tell apart from a file with
// few settings. Unknown keys are skipped, missing ones keep the defaults of ServiceConfig, and a
// repeated single setting takes its last value.
std::optional<ServiceConfig> ReadConfig(const std::filesystem::path& serviceDir) {
  std::ifstream in(serviceDir / hostsm::kConfigFile, std::ios::binary);
  if (!in) return std::nullopt;
  ServiceConfig c;
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    // Without a space, find gives npos and the key is the whole line, with an empty value.
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    // strtoul skips leading blanks, stops at the first character that is no digit and gives 0 when
    // there are none. For an action value "1 5000", number() reads 1 and number(1) starts at the
    // space and reads 5000. With "1" alone the second call starts at the terminator, so the delay
    // is 0.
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

// Keeps no state of its own: each call works from the handle and the files in the state directory,
// so separate clients and processes see the same services. Open calls fix the rights, and later
// calls check them against the handle.
class HostServiceManagerClient final : public ServiceManagerClient {
 public:
  std::unique_ptr<ServiceHandle> OpenManager(std::uint32_t access, Result& error) override {
    const auto dir = hostsm::StateDirectory();
    // A directory that does not exist yet is no reason to refuse root, because Create makes it on
    // first use.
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
    // Looked up before the rights, so a user without them still learns that a service does not
    // exist.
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
    // Cleared first, so a failed call or a stopped service leaves 0 and not the caller's old
    // value.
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
    // Root is checked again here because the effective user can change after the handle was
    // opened.
    if ((s->access & kServiceStart) == 0 || !IsAdministrator()) return kAccessDenied;
    const auto binary = ReadRegistration(s->directory);
    if (!binary) return kServiceDoesNotExist;
    // As the system's manager: a disabled service is started by nobody until
    // its start type changes.
    if (const auto config = ReadConfig(s->directory); config && config->startType == kServiceDisabled) {
      return kServiceIsDisabled;
    }

    // One start at a time; the lock file is root's, so it is also the rights
    // check of the directory itself.
    int error = 0;
    // The lock belongs to the open file and goes when the descriptor closes on return, so it
    // covers the whole wait in StartLocked. O_CLOEXEC matters: a started program that inherited
    // the descriptor would keep the lock and block later starts.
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

    // Answers for a stopped service without touching the socket, and is also the status handed
    // back when the connection fails below.
    const ServiceStatus latest = hostsm::EffectiveStatus(hostsm::ReadStatusRecord(s->directory), nullptr);
    if (latest.currentState == kServiceStopped) {
      status = latest;
      return kServiceNotActive;
    }

    const auto path = s->directory / hostsm::kControlSocket;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // ">=" keeps room for the terminating null. With Linux's 108-byte sun_path the longest path
    // that fits is 107 bytes.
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
    // Both messages have a fixed size, so a short reply counts as no answer. A connection closed
    // early also ends as kServiceRequestTimeout, and the handler may have acted on the control all
    // the same.
    const bool answered = WriteAll(fd.Get(), &request, sizeof request, deadline) == 0 &&
                          ReadExactly(fd.Get(), &reply, sizeof reply, deadline) == 0;
    if (!answered) return kServiceRequestTimeout;
    // Filled in even when the result is an error, so a refused control still tells the caller the
    // service's state.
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
    // Made absolute so that the registration does not depend on the working directory of whoever
    // starts the service later. The program need not exist yet.
    const auto program = std::filesystem::absolute(binary, ec);
    if (ec) return kInvalidParameter;

    // The mode is set explicitly after creation because the umask can take bits away from it. A
    // directory that already exists keeps its mode.
    if (!IsDirectory(m->directory)) {
      std::filesystem::create_directories(m->directory, ec);
      if (ec) return ResultFromErrno(ec.value());
      ::chmod(m->directory.c_str(), 0755);
    }
    if (!Writable(m->directory)) return kAccessDenied;
    const auto serviceDir = m->directory / hostsm::NarrowName(name);
    // A folder without a registration, such as one left by a creation that did not finish, is
    // taken over instead of refused.
    if (::mkdir(serviceDir.c_str(), 0755) != 0) {
      if (errno != EEXIST) return ResultFromErrno(errno);
      if (ReadRegistration(serviceDir)) return kServiceExists;
    }
    ::chmod(serviceDir.c_str(), 0755);
    // Comes last: until this file is in place, OpenService and the other lookups treat the folder
    // as no service.
    return WriteRegistration(serviceDir, program);
  }

  // Replaces the whole configuration. A caller who wants to change one setting must pass the
  // others as well, for example from QueryConfig.
  Result Configure(ServiceHandle& service, const ServiceConfig& config) override {
    auto* s = dynamic_cast<ServiceHandleImpl*>(&service);
    if (s == nullptr) return kInvalidHandle;
    if ((s->access & kServiceChangeConfig) == 0 || !IsAdministrator()) return kAccessDenied;
    if (!ReadRegistration(s->directory)) return kServiceDoesNotExist;
    if (config.startType != kServiceAutoStart && config.startType != kServiceDemandStart &&
        config.startType != kServiceDisabled) {
      return kInvalidParameter;
    }
    // The whole configuration is checked before the write, so a rejected one leaves the old file
    // as it was.
    if (config.actions.size() > hostsm::Recovery::kMaxActions) return kInvalidParameter;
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
    // Pending and paused states block deletion too. A service whose process died without reporting
    // a stop reads as stopped and can be deleted.
    if (status.currentState != kServiceStopped) return kServiceAlreadyRunning;
    std::error_code ec;
    // Takes the status record, lock file and configuration along with the registration, so a
    // service created later under this name starts with none of them.
    std::filesystem::remove_all(s->directory, ec);
    return ec ? ResultFromErrno(ec.value()) : kSuccess;
  }

 private:
  // The caller must hold the service's start lock.
  Result StartLocked(ServiceHandleImpl& s, const std::filesystem::path& binary) {
    // Read under the lock, so a second starter that waited for the first sees the first one's
    // record and gets kServiceAlreadyRunning instead of spawning another process.
    const auto before = hostsm::EffectiveStatus(hostsm::ReadStatusRecord(s.directory), nullptr);
    if (before.currentState != kServiceStopped) return kServiceAlreadyRunning;

    const hostsm::SpawnPlan plan = hostsm::MakeSpawnPlan(binary, s.directory, s.name, ReadConfig(s.directory));
    int err = 0;
    const pid_t child = hostsm::SpawnDetached(plan, err);
    if (child < 0) return ResultFromErrno(err);

    // The start has arrived when the program's dispatcher has written a
    // record naming its process; a program that ends first, or never
    // connects, was no service.
    const auto childStart = hostsm::ProcessStartTime(child);
    const auto deadline = Clock::now() + kStartTimeout;
    while (childStart) {
      const auto record = hostsm::ReadStatusRecord(s.directory);
      // Both the id and the start time must match, since a record left by an earlier process could
      // carry the same id.
      if (record && record->processId == static_cast<std::uint32_t>(child) && record->processStartTime == *childStart) {
        return kSuccess;
      }
      const auto now = hostsm::ProcessStartTime(child);
      // A different start time means the id already belongs to another process, so the child has
      // ended.
      if (!now || *now != *childStart) return kServiceRequestTimeout;
      // The child is killed so that a start reported as failed does not leave a program running
      // that might connect later.
      if (Clock::now() >= deadline) {
        ::kill(child, SIGKILL);
        return kServiceRequestTimeout;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Gone before it could even be looked at.
    const auto record = hostsm::ReadStatusRecord(s.directory);
    // No start time was obtained to compare, so the process id alone decides. A service that
    // connected and finished very quickly still counts as started.
    return (record && record->processId == static_cast<std::uint32_t>(child)) ? kSuccess : kServiceRequestTimeout;
  }
};

}  // namespace

std::unique_ptr<ServiceManagerClient> MakeSystemServiceManagerClient() {
  return std::make_unique<HostServiceManagerClient>();
}

}  // namespace tarnwall::platform
