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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ScopeGuard.h"
#include "platform/linux/FdIo.h"
#include "platform/linux/UniqueFd.h"
#include "platform/linux/service-manager/HostServiceManager.h"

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
  // Wakes the dispatcher's loop when the service reports STOPPED. Open for
  // the life of the process, as the state is.
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  std::atomic<bool> mainReturned{false};
  // Unexpected ends in a row before this start, from the hand-shake.
  std::uint32_t restarts = 0;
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
    case kServiceControlPause:
    case kServiceControlContinue: return kServiceAcceptPauseContinue;
    case kServiceControlShutdown: return kServiceAcceptShutdown;
    case kServiceControlParamChange: return kServiceAcceptParamChange;
    case kServiceControlNetBindAdd:
    case kServiceControlNetBindRemove:
    case kServiceControlNetBindEnable:
    case kServiceControlNetBindDisable: return kServiceAcceptNetBindChange;
    default: return 0;
  }
}

using Clock = std::chrono::steady_clock;

// Each control connection has this long to send its code; one that is idle
// or slow is dropped, so no connection can hold the controls of others.
constexpr auto kConnectionDeadline = std::chrono::seconds(2);
// Connections waiting for their code at one time; a further one pushes out
// the oldest, so a flood of idle connections cannot crowd out a real one.
constexpr std::size_t kMaxWaitingConnections = 32;

// The handler's answer to `request` (the status goes with it on sending).
hostsm::ControlReply AnswerControl(DispatcherState& state, const hostsm::ControlRequest& request) {
  hostsm::ControlReply reply{};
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
  return reply;
}

// Sends `reply` with the service's status as it is now.
void SendReply(int fd, DispatcherState& state, hostsm::ControlReply reply) {
  {
    std::lock_guard lock(state.mutex);
    hostsm::ToFields(state.current, reply.fields);
  }
  // A few bytes into an empty socket buffer; a peer that stopped reading
  // still costs no more than the deadline.
  WriteAll(fd, &reply, sizeof reply, DeadlineIn(std::chrono::milliseconds(200)));
}

// A control connection between its accept and its code.
struct WaitingConnection {
  UniqueFd fd;
  Clock::time_point deadline;
  hostsm::ControlRequest request{};
  std::size_t received = 0;
};

// The control connections of one dispatcher, served side by side from its
// loop: every connection is read without blocking, answered as soon as its
// code is complete, and dropped at its deadline.
class ControlConnections {
 public:
  ControlConnections(DispatcherState& state, int listenFd) : state(state), listenFd(listenFd) {}

  // Takes every connection that is waiting to be accepted. The peer is
  // checked at once: the socket is root's alone, this is the second lock on
  // that door.
  void AcceptAll() {
    for (;;) {
      UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: none left; anything else: retried on the next wake
      }
      ucred peer{};
      socklen_t peerSize = sizeof peer;
      const bool trusted = ::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 &&
                           (peer.uid == 0 || peer.uid == ::geteuid());
      if (!trusted) {
        hostsm::ControlReply denied{};
        denied.result = kAccessDenied;
        if (Take(fd.Get())) SendReply(fd.Get(), state, denied);
        continue;
      }
      if (waiting.size() >= kMaxWaitingConnections) waiting.erase(waiting.begin());
      waiting.push_back({std::move(fd), Clock::now() + kConnectionDeadline});
    }
  }

  // The descriptors to poll for a code, appended after the loop's own.
  void AddPollEntries(std::vector<pollfd>& fds) const {
    for (const auto& c : waiting) fds.push_back({c.fd.Get(), POLLIN, 0});
  }

  // Milliseconds until the nearest deadline; -1 when nothing waits.
  int PollTimeout() const {
    if (waiting.empty()) return -1;
    auto nearest = waiting.front().deadline;
    for (const auto& c : waiting) nearest = std::min(nearest, c.deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  // Reads what the polled connections sent (entries from `first` on
  // correspond to the waiting connections, in order), answers complete
  // codes, and drops what ended, failed or ran out of time.
  void Serve(const std::vector<pollfd>& fds, std::size_t first) {
    std::vector<WaitingConnection> still;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      WaitingConnection& c = waiting[i];
      const bool ready = first + i < fds.size() && fds[first + i].revents != 0;
      if (ready) {
        auto* into = reinterpret_cast<char*>(&c.request) + c.received;
        const ssize_t n = ::recv(c.fd.Get(), into, sizeof c.request - c.received, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) continue;
        if (n > 0) c.received += static_cast<std::size_t>(n);
        if (c.received == sizeof c.request) {
          // A client that gave up has shut its end: its control is
          // withdrawn and never carried out, however late this is.
          if (Take(c.fd.Get())) SendReply(c.fd.Get(), state, AnswerControl(state, c.request));
          continue;
        }
      }
      if (now >= c.deadline) continue;
      still.push_back(std::move(c));
    }
    waiting = std::move(still);
  }

 private:
  // Tells the client that its code is taken; false when it has gone.
  static bool Take(int fd) {
    const std::uint8_t taken = hostsm::kControlTaken;
    return ::send(fd, &taken, sizeof taken, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof taken;
  }

  DispatcherState& state;
  int listenFd;
  std::vector<WaitingConnection> waiting;
};

class HostServiceDispatcher final : public ServiceDispatcher {
 public:
  Result RunDispatcher(const char16_t* serviceName, ServiceMainFunction serviceMain) override;
  ServiceStatusHandle RegisterControlHandler(const char16_t* serviceName, ServiceControlHandlerFunction handler,
                                             void* context, Result& error) override;
  Result SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override;
  std::uint32_t UnexpectedEndsBeforeStart() const override {
    std::lock_guard activeLock(activeMutex);
    return active != nullptr ? active->restarts : 0;
  }
};

// Binds the control socket under a temporary name, makes it root's alone and
// only then moves it into place, so no other user can ever connect to it.
UniqueFd ListenOnControlSocket(const std::filesystem::path& serviceDir) {
  const auto path = serviceDir / hostsm::kControlSocket;
  const auto temp = serviceDir / ("." + std::string(hostsm::kControlSocket) + "." + std::to_string(::getpid()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (temp.native().size() >= sizeof addr.sun_path) return UniqueFd();
  std::memcpy(addr.sun_path, temp.c_str(), temp.native().size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  ::unlink(temp.c_str());
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(temp.c_str(), 0600) != 0 ||
      ::listen(fd.Get(), SOMAXCONN) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return UniqueFd();
  }
  return fd;
}

// The hand-shake: only a process that the manager started has it, naming the
// service. It is taken out of the environment so that programs the service
// starts do not inherit it. Empty when there is none or it names no valid
// service.
std::string TakeHandshake(std::uint32_t& restarts) {
  restarts = 0;
  if (const char* count = std::getenv(hostsm::kRestartsVariable)) {
    restarts = static_cast<std::uint32_t>(std::strtoul(count, nullptr, 10));
    ::unsetenv(hostsm::kRestartsVariable);
  }
  const char* handshake = std::getenv(hostsm::kHandshakeVariable);
  if (handshake == nullptr || *handshake == '\0') return {};
  std::string name = handshake;
  ::unsetenv(hostsm::kHandshakeVariable);
  if (!hostsm::ValidServiceName(std::u16string(name.begin(), name.end()))) return {};
  return name;
}

// The state of the service `name` in this process, START_PENDING, with the
// pipe that wakes the control loop; null when the process cannot be named or
// the pipe not made.
std::unique_ptr<DispatcherState> MakeDispatcherState(const std::string& name) {
  auto state = std::make_unique<DispatcherState>();
  state->serviceDir = hostsm::RuntimeDirectory() / name;
  state->processId = static_cast<std::uint32_t>(::getpid());
  const auto startTime = hostsm::ProcessStartTime(::getpid());
  if (!startTime) return nullptr;
  state->processStartTime = *startTime;
  state->current.serviceType = kServiceWin32OwnProcess;
  state->current.currentState = kServiceStartPending;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  state->wakeRead.Reset(wake[0]);
  state->wakeWrite.Reset(wake[1]);
  // The argument block lives as long as the process, like the manager's.
  state->argumentName.assign(name.begin(), name.end());
  state->argumentVector[0] = state->argumentName.data();
  return state;
}

// Starts the service main function on a thread of its own. Without one the
// service never reports, so the state says stopped instead.
std::thread StartServiceMain(DispatcherState& s, ServiceMainFunction serviceMain) {
  try {
    return std::thread([serviceMain, &s] {
      serviceMain(1, s.argumentVector);
      s.mainReturned = true;
    });
  } catch (const std::system_error&) {
    std::lock_guard lock(s.mutex);
    s.current.currentState = kServiceStopped;
    s.current.win32ExitCode = kMaxThreadsReached;
    hostsm::WriteStatusRecord(s.serviceDir, {s.current, s.processId, s.processStartTime});
    s.stopped = true;
    return {};
  }
}

// Serves the control socket until the service has reported STOPPED.
void ServeControls(DispatcherState& s, int listenFd) {
  ControlConnections connections(s, listenFd);
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.stopped) return;
    }
    fds.assign({{listenFd, POLLIN, 0}, {s.wakeRead.Get(), POLLIN, 0}});
    connections.AddPollEntries(fds);
    if (::poll(fds.data(), fds.size(), connections.PollTimeout()) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      char drain[16];
      while (::read(s.wakeRead.Get(), drain, sizeof drain) > 0) {
      }
    }
    connections.Serve(fds, 2);
    if (fds[0].revents & POLLIN) connections.AcceptAll();
  }
}

Result HostServiceDispatcher::RunDispatcher(const char16_t* serviceName, ServiceMainFunction serviceMain) {
  if (serviceName == nullptr || serviceMain == nullptr) return kInvalidParameter;
  std::unique_lock activeLock(activeMutex);
  if (active != nullptr) return kServiceAlreadyRunning;

  std::uint32_t restarts = 0;
  const std::string name = TakeHandshake(restarts);
  if (name.empty()) return kFailedServiceControllerConnect;
  std::unique_ptr<DispatcherState> state = MakeDispatcherState(name);
  if (!state) return kFailedServiceControllerConnect;
  state->restarts = restarts;

  const UniqueFd listenFd = ListenOnControlSocket(state->serviceDir);
  if (!listenFd) return kFailedServiceControllerConnect;
  // From here on, every way out removes the socket, but only while it is
  // still the one this process made.
  const auto socketPath = state->serviceDir / hostsm::kControlSocket;
  struct stat made {};
  ::stat(socketPath.c_str(), &made);
  ScopeGuard removeSocket([&socketPath, made] {
    struct stat now {};
    if (::stat(socketPath.c_str(), &now) == 0 && now.st_ino == made.st_ino && now.st_dev == made.st_dev) {
      ::unlink(socketPath.c_str());
    }
  });

  // Connected: the record now names this process, which tells the starter
  // that the start has arrived.
  if (hostsm::WriteStatusRecord(state->serviceDir, {state->current, state->processId, state->processStartTime}) !=
      kSuccess) {
    return kFailedServiceControllerConnect;
  }
  active = state.release();
  DispatcherState& s = *active;
  activeLock.unlock();

  std::thread mainThread = StartServiceMain(s, serviceMain);
  ServeControls(s, listenFd.Get());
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
                                                                  ServiceControlHandlerFunction handler, void* context,
                                                                  Result& error) {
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
  if (status.currentState < kServiceStopped || status.currentState > kServicePaused) return kInvalidData;
  std::lock_guard lock(state->mutex);
  const Result written =
      hostsm::WriteStatusRecord(state->serviceDir, {status, state->processId, state->processStartTime});
  // The service is in the state it reports even when the record could not
  // be written: a stop still ends the dispatcher (the ended process then
  // reads as stopped), rather than leaving a process that can never stop.
  state->current = status;
  if (status.currentState == kServiceStopped && !state->stopped) {
    state->stopped = true;
    const char one = 1;
    [[maybe_unused]] auto n = ::write(state->wakeWrite.Get(), &one, 1);
  }
  return written;
}

}  // namespace

std::unique_ptr<ServiceDispatcher> MakeSystemServiceDispatcher() { return std::make_unique<HostServiceDispatcher>(); }

}  // namespace tarnwall::platform
