// What the HTTPS client needs from the OS about its connections: that a write
// to a connection the peer has closed is an error of that write and never the
// end of the process, and that another thread can cut a connection short.
//
// Linux: a write to a closed socket raises SIGPIPE, whose default action ends
// the process; the TLS library writes its close alert with a plain write().
// Windows has no such signal.
#pragma once

#include <cstdint>
#include <memory>

namespace tarnwall::platform {

// Process-wide: a write to a closed connection fails with an error instead of
// ending the process. Call first in main, before any thread starts.
void IgnoreBrokenPipeSignal() noexcept;

// For the lifetime of the object, on the calling thread only: a write to a
// closed connection fails with an error and raises nothing that could end the
// process, whatever the process-wide setting. A signal that such a write
// raised meanwhile is consumed before the thread's signal mask is restored.
class BrokenPipeGuard {
 public:
  BrokenPipeGuard() noexcept;
  ~BrokenPipeGuard();
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state;
};

// Cuts one connection from another thread. The thread that makes the
// connection's socket hands it to Watch (the client library's socket-options
// hook runs there, before the connect); the cutter keeps a reference of its
// own to that socket, so a later Cut can never reach another socket that took
// the same number after the library closed its own. Cut shuts the connection
// down both ways: a connect, a TLS handshake, a read or a write blocked on it
// returns with an error at once, and so does every later one. After a Cut,
// every socket handed to Watch is cut at once. Thread-safe.
class ConnectionCutter {
 public:
  ConnectionCutter();
  ~ConnectionCutter();  // drops the reference; never raises
  ConnectionCutter(const ConnectionCutter&) = delete;
  ConnectionCutter& operator=(const ConnectionCutter&) = delete;

  // `socket`: the OS socket (a file descriptor on Linux, a SOCKET on
  // Windows). Replaces the socket watched before.
  void Watch(std::uintptr_t socket) noexcept;
  void Cut() noexcept;

  struct State;

 private:
  std::unique_ptr<State> state;
};

}  // namespace tarnwall::platform
