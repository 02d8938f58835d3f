// A peer that misbehaves on purpose, for the tests of the HTTPS client and the
// end-to-end test of the service: it listens on loopback, answers each
// connection in one of the modes below, and can forward a connection untouched
// to a real server (the reference server) so that good cycles still happen
// between hostile ones.
//
// Every connection it serves ends by itself: when the client goes, or after
// `maxConnectionTime`. Linux only, like the tests that use it: it needs control
// of the socket that no portable library here offers (a reset, a handshake left
// hanging).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwall::test {

enum class PeerMode {
  Forward,                   // pass the bytes to and from the forward port
  AnswerBeforeBodyAndClose,  // a reply right after the request head, then a reset
  ResetAfterPartialReply,    // part of a reply, then a reset
  EndlessBody,               // a body without length that never ends
  OversizedBody,             // a body as long as `oversizedBytes`, length announced
  OneByteASecond,            // the reply, head included, one byte a second
  StalledHandshake,          // takes the connection, never answers the TLS hello
  EndlessHead,               // header lines without end, never a body
  Scripted,                  // the whole reply that PeerOptions::script makes
};

// "forward", "answer-before-body", ... as the e2e plan file writes them.
const char* PeerModeName(PeerMode mode);
std::optional<PeerMode> PeerModeFromName(const std::string& name);

struct PeerOptions {
  std::string certFile, keyFile;  // PEM, for the TLS modes
  int port = 0;                   // on 127.0.0.1; 0 picks a free one
  int forwardPort = 0;            // for Forward; 0: Forward closes at once
  std::uint64_t oversizedBytes = 300ull << 20;
  std::chrono::seconds maxConnectionTime{120};
  // For Scripted: the whole reply (status line, headers, body) to the
  // request whose head (request line and headers) it is given.
  std::function<std::string(const std::string& requestHead)> script;
};

struct ServedConnection {
  PeerMode mode;
  std::string requestLine;  // empty when the mode does not read the request
  std::uint64_t bytesSent = 0;
  bool clientWentFirst = false;  // the client closed or reset before the peer was done
  std::chrono::milliseconds duration{0};
};

class HostilePeer {
 public:
  // Throws std::runtime_error when the port cannot be bound or the key or
  // certificate cannot be loaded.
  explicit HostilePeer(PeerOptions options);
  ~HostilePeer();  // stops accepting and waits for every connection to end
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int Port() const { return port; }
  std::string BaseAddress(const std::string& host = "127.0.0.1") const;

  // The mode of every connection that no queued mode claims.
  void SetDefaultMode(PeerMode mode);
  // The next connections take these modes, one each, in turn.
  void QueueModes(const std::vector<PeerMode>& modes);
  // Called for each connection as it ends (on its thread).
  void OnServed(std::function<void(const ServedConnection&)> callback);
  std::vector<ServedConnection> Served() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
  int port = 0;
};

// A loopback port that is listening but never accepts, with its accept queue
// full: the kernel drops every further connection attempt, so a connect to it
// lasts until the connecting side gives up.
class FullListener {
 public:
  FullListener();  // throws std::runtime_error when it cannot be set up
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int Port() const { return port; }

 private:
  std::vector<int> sockets;
  int port = 0;
};

// `count` connections to a loopback port that send nothing and stay open
// until the object goes (or the server closes them).
class IdleConnections {
 public:
  IdleConnections(int port, int count);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  // How many of them the server has not closed yet.
  int StillOpen() const;

 private:
  std::vector<int> sockets;
};

}  // namespace tarnwall::test
