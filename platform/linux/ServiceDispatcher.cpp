// The host service manager's dispatcher: the service process's half of the
// manager (see HostServiceManager.h). It reads the hand-shake, serves the
// control socket on the dispatcher's thread, runs the service main function
// on a thread of its own and writes every reported status as the service's
// record.
#include "platform/ServiceDispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/HostServiceManager.h"

namespace tarnwall::platform {

namespace {

// State of the one running dispatcher. Kept for the life of the process: the
// status handle points to it and the service may report after the
// dispatcher has returned.
struct DispatcherState {
  std::mutex mutex;
  std::filesystem::path serviceDir;
  std::uint32_t processId = 0;
  std::uint64_t processStartTime = 0;
  ServiceStatus current;
  bool stopped = false;
  ServiceControlHandlerFunction handler = nullptr;
  void* context = nullptr;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::atomic<bool> mainReturned{false};
  // The service main function's argument block: {name, null}.
  std::u16string argumentName;
  char16_t* argumentVector[2] = {nullptr, nullptr};
};

std::mutex activeMutex;
DispatcherState* active = nullptr;  // never freed once set

ServiceStatusHandle HandleOf(DispatcherState* state) { return reinterpret_cast<ServiceStatusHandle>(state); }

// The access a control needs from the service, as the system manager
// checks it: which "accepted" bit a control code needs, or 0 for controls
// that every running service receives.
std::uint32_t AcceptBitFor(std::uint32_t control) {
  switch (control) {
    case kServiceControlStop: return kServiceAcceptStop;
    case 2:
    case 3: return 0x2;  // pause, continue: SERVICE_ACCEPT_PAUSE_CONTINUE
    case 5: return 0x4;  // shutdown: SERVICE_ACCEPT_SHUTDOWN
    case 6: return 0x8;  // parameters changed: SERVICE_ACCEPT_PARAMCHANGE
    case 7:
    case 8:
    case 9:
    case 10: return 0x10;  // network binding: SERVICE_ACCEPT_NETBINDCHANGE
    default: return 0;
  }
}

bool SendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One control connection: check the peer, read the code, let the handler
// answer, reply with its result and the status that follows.
void ServeConnection(DispatcherState& state, int fd) {
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  hostsm::ControlReply reply{};
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  hostsm::ControlRequest request{};
  const bool trusted = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 &&
                       (peer.uid == 0 || peer.uid == ::geteuid());
  if (!trusted) {
    // The socket is root's alone; this is the second lock on that door.
    reply.result = kAccessDenied;
  } else if (!ReceiveAll(fd, &request, sizeof request)) {
    return;
  } else {
    ServiceControlHandlerFunction handler;
    void* context;
    ServiceStatus current;
    {
      std::lock_guard lock(state.mutex);
      handler = state.handler;
      context = state.context;
      current = state.current;
    }
    const std::uint32_t acceptBit = AcceptBitFor(request.control);
    if (current.currentState == kServiceStopped) {
      reply.result = kServiceNotActive;
    } else if (current.currentState == kServiceStartPending || current.currentState == kServiceStopPending ||
               handler == nullptr) {
      // No control reaches a service that is starting or stopping: the
      // service writes its status from two threads and relies on this.
      reply.result = kServiceCannotAcceptControl;
    } else if (acceptBit != 0 && (current.controlsAccepted & acceptBit) == 0) {
      reply.result = kInvalidServiceControl;
    } else {
      reply.result = handler(request.control, 0, nullptr, context);
    }
  }
  {
    std::lock_guard lock(state.mutex);
    hostsm::ToFields(state.current, reply.fields);
  }
  SendAll(fd, &reply, sizeof reply);
}

class HostServiceDispatcher final : public ServiceDispatcher {
 public:
  Result RunDispatcher(const char16_t* serviceName, ServiceMainFunction serviceMain) override;
  ServiceStatusHandle RegisterControlHandler(const char16_t* serviceName, ServiceControlHandlerFunction handler,
                                             void* context, Result& error) override;
  Result SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override;
};

// Binds the control socket under a temporary name, makes it root's alone and
// only then moves it into place, so no other user can ever connect to it.
int ListenOnControlSocket(const std::filesystem::path& serviceDir) {
  const auto path = serviceDir / hostsm::kControlSocket;
  const auto temp = serviceDir / ("." + std::string(hostsm::kControlSocket) + "." + std::to_string(::getpid()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (temp.native().size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, temp.c_str(), temp.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(temp.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(temp.c_str(), 0600) != 0 ||
      ::listen(fd, 8) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

Result HostServiceDispatcher::RunDispatcher(const char16_t* serviceName, ServiceMainFunction serviceMain) {
  if (serviceName == nullptr || serviceMain == nullptr) return kInvalidParameter;
  std::unique_lock activeLock(activeMutex);
  if (active != nullptr) return kServiceAlreadyRunning;

  // The hand-shake: only a process that the manager started has it. It is
  // taken out of the environment so that programs the service starts do not
  // inherit it.
  const char* handshake = std::getenv(hostsm::kHandshakeVariable);
  if (handshake == nullptr || *handshake == '\0') return kFailedServiceControllerConnect;
  const std::string name = handshake;
  ::unsetenv(hostsm::kHandshakeVariable);
  std::u16string wideName(name.begin(), name.end());
  if (!hostsm::ValidServiceName(wideName)) return kFailedServiceControllerConnect;

  auto state = std::make_unique<DispatcherState>();
  state->serviceDir = hostsm::StateDirectory() / name;
  state->processId = static_cast<std::uint32_t>(::getpid());
  const auto startTime = hostsm::ProcessStartTime(::getpid());
  if (!startTime) return kFailedServiceControllerConnect;
  state->processStartTime = *startTime;
  state->current.serviceType = kServiceWin32OwnProcess;
  state->current.currentState = kServiceStartPending;

  const int listenFd = ListenOnControlSocket(state->serviceDir);
  if (listenFd < 0) return kFailedServiceControllerConnect;
  struct stat socketStat {};
  ::stat((state->serviceDir / hostsm::kControlSocket).c_str(), &socketStat);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(listenFd);
    return kFailedServiceControllerConnect;
  }
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];

  // Connected: the record now names this process, which tells the starter
  // that the start has arrived.
  if (hostsm::WriteStatusRecord(state->serviceDir, {state->current, state->processId, state->processStartTime}) !=
      kSuccess) {
    ::unlink((state->serviceDir / hostsm::kControlSocket).c_str());
    ::close(listenFd);
    ::close(wake[0]);
    ::close(wake[1]);
    return kFailedServiceControllerConnect;
  }
  active = state.release();
  DispatcherState& s = *active;
  activeLock.unlock();

  // The argument block lives as long as the process, like the manager's.
  s.argumentName = wideName;
  s.argumentVector[0] = s.argumentName.data();
  char16_t** argv = s.argumentVector;
  std::thread mainThread;
  try {
    mainThread = std::thread([serviceMain, argv, &s] {
      serviceMain(1, argv);
      s.mainReturned = true;
    });
  } catch (const std::system_error&) {
    // Without its main function the service never reports; say stopped.
    std::lock_guard lock(s.mutex);
    s.current.currentState = kServiceStopped;
    s.current.win32ExitCode = kMaxThreadsReached;
    hostsm::WriteStatusRecord(s.serviceDir, {s.current, s.processId, s.processStartTime});
    s.stopped = true;
  }

  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.stopped) break;
    }
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {s.wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      char drain[16];
      [[maybe_unused]] auto n = ::read(s.wakeRead, drain, sizeof drain);
    }
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ServeConnection(s, fd);
        ::close(fd);
      }
    }
  }

  // Remove the socket only if it is still the one this process made.
  struct stat now {};
  const auto socketPath = s.serviceDir / hostsm::kControlSocket;
  if (::stat(socketPath.c_str(), &now) == 0 && now.st_ino == socketStat.st_ino && now.st_dev == socketStat.st_dev) {
    ::unlink(socketPath.c_str());
  }
  ::close(listenFd);
  if (mainThread.joinable()) {
    // A main function that is still busy after the stop is left alone, as
    // the system's dispatcher does.
    if (s.mainReturned) {
      mainThread.join();
    } else {
      mainThread.detach();
    }
  }
  return kSuccess;
}

ServiceStatusHandle HostServiceDispatcher::RegisterControlHandler(const char16_t* /*serviceName*/,
                                                                  ServiceControlHandlerFunction handler,
                                                                  void* context, Result& error) {
  // An own-process service has one name; the system does not check it either.
  DispatcherState* state;
  {
    std::lock_guard activeLock(activeMutex);
    state = active;
  }
  if (state == nullptr) {
    error = kFailedServiceControllerConnect;
    return nullptr;
  }
  if (handler == nullptr) {
    error = kInvalidParameter;
    return nullptr;
  }
  std::lock_guard lock(state->mutex);
  state->handler = handler;
  state->context = context;
  error = kSuccess;
  return HandleOf(state);
}

Result HostServiceDispatcher::SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  DispatcherState* state;
  {
    std::lock_guard activeLock(activeMutex);
    state = active;
  }
  if (state == nullptr || handle != HandleOf(state)) return kInvalidHandle;
  if (status.currentState < kServiceStopped || status.currentState > kServicePaused) return 13;  // ERROR_INVALID_DATA
  std::lock_guard lock(state->mutex);
  const Result written = hostsm::WriteStatusRecord(state->serviceDir, {status, state->processId, state->processStartTime});
  // The service is in the state it reports even when the record could not
  // be written: a stop still ends the dispatcher (the ended process then
  // reads as stopped), rather than leaving a process that can never stop.
  state->current = status;
  if (status.currentState == kServiceStopped && !state->stopped) {
    state->stopped = true;
    const char one = 1;
    [[maybe_unused]] auto n = ::write(state->wakeWrite, &one, 1);
  }
  return written;
}

}  // namespace

std::unique_ptr<ServiceDispatcher> MakeSystemServiceDispatcher() { return std::make_unique<HostServiceDispatcher>(); }

}  // namespace tarnwall::platform
