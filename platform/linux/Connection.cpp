#include "platform/Connection.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/linux/UniqueFd.h"

namespace tarnwall::platform {

namespace {

sigset_t BrokenPipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool BrokenPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

void IgnoreBrokenPipeSignal() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGPIPE, &action, nullptr);
}

struct BrokenPipeGuard::State {
  sigset_t previousMask;
  bool blocked = false;
  bool pendingBefore = false;
};

BrokenPipeGuard::BrokenPipeGuard() noexcept : state(new (std::nothrow) State) {
  if (!state) return;
  const sigset_t pipe = BrokenPipeSet();
  state->pendingBefore = BrokenPipePending();
  state->blocked = pthread_sigmask(SIG_BLOCK, &pipe, &state->previousMask) == 0;
}

BrokenPipeGuard::~BrokenPipeGuard() {
  if (!state || !state->blocked) return;
  // A SIGPIPE raised by one of our writes is pending on this thread now (it is
  // discarded instead when the process ignores the signal). Consume it before
  // unblocking, or it would be delivered the moment the mask is restored.
  if (!state->pendingBefore && BrokenPipePending()) {
    const sigset_t pipe = BrokenPipeSet();
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  (void)pthread_sigmask(SIG_SETMASK, &state->previousMask, nullptr);
}

struct ConnectionCutter::State {
  std::mutex mutex;
  UniqueFd watched;  // our own duplicate of the connection's descriptor
  bool cut = false;
};

ConnectionCutter::ConnectionCutter() : state(std::make_unique<State>()) {}

ConnectionCutter::~ConnectionCutter() = default;

void ConnectionCutter::Watch(std::uintptr_t socket) noexcept {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->watched.Reset(::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0));
  // shutdown() acts on the socket, not on the descriptor: cutting our
  // duplicate cuts the library's connection, also one still connecting.
  if (state->cut && state->watched) (void)::shutdown(state->watched.Get(), SHUT_RDWR);
}

void ConnectionCutter::Cut() noexcept {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->cut = true;
  if (state->watched) (void)::shutdown(state->watched.Get(), SHUT_RDWR);
}

}  // namespace tarnwall::platform
