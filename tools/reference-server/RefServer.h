// The reference API server: the five endpoints of docs/wire-contract.md over
// HTTPS, and the admin interface (plain HTTP, loopback only, bearer token) of
// docs/reference-server.md.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "tools/reference-server/ServerState.h"

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace tarnwall::refserver {

// The shortest admin token accepted: the token is the only thing between the
// admin port and the list that every client blocks.
inline constexpr std::size_t kMinAdminTokenLength = 32;

// Connections served at once, per interface. An idle or slow connection holds
// one worker for at most the connection time-out below; with this many
// workers, dozens of them leave ordinary requests unhindered.
inline constexpr std::size_t kWorkerThreads = 128;
// Seconds a connection may sit idle (TLS hello, request, between keep-alive
// requests) before it is closed.
inline constexpr int kIdleSeconds = 2;

// How the Date header of every response is written: IMF-fixdate, as HTTP
// asks of a server; the two obsolete forms a client must read too; or none.
enum class DateForm { kImfFixdate, kRfc850, kAsctime, kNone };

struct RefServerOptions {
  std::string certFile, keyFile;  // PEM server certificate and key
  std::string listenAddress = "127.0.0.1";
  int port = 0;  // 0: a free port
  bool admin = true;
  int adminPort = 0;       // 0: a free port; always on 127.0.0.1
  std::string adminToken;  // required when admin is on, >= kMinAdminTokenLength
  DateForm dateForm = DateForm::kImfFixdate;
};

class RefServer {
 public:
  // Throws std::runtime_error when the certificate cannot be loaded, a port
  // cannot be bound, or the admin interface has no token or one shorter
  // than kMinAdminTokenLength.
  RefServer(ServerState& state, RefServerOptions options);
  ~RefServer();
  RefServer(const RefServer&) = delete;
  RefServer& operator=(const RefServer&) = delete;

  int ApiPort() const { return apiPort; }
  int AdminPort() const { return adminPort; }
  void Stop();

 private:
  void RegisterApi();
  void RegisterAdmin();

  ServerState& state;
  RefServerOptions options;
  std::unique_ptr<httplib::SSLServer> api;
  std::unique_ptr<httplib::Server> adminServer;
  std::thread apiThread, adminThread;
  int apiPort = 0, adminPort = 0;
};

// Parses an application/x-www-form-urlencoded style body as the clients send
// it ("&name=HOST&version=2.1.14", values not encoded): the value of `field`,
// or nullopt when it is absent.
std::optional<std::string> FormField(const std::string& body, const std::string& field);

}  // namespace tarnwall::refserver
