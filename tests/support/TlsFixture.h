// TLS test material and a local HTTPS server on loopback.
//
// TestTlsMaterial() generates, once per test process, a temporary directory
// with a test CA, a second CA nobody trusts, and server certificates for
// "localhost" and 127.0.0.1 (good, wrong host, expired, signed by the
// untrusted CA), and some whose SAN and common name disagree. TrustTestCa() points SSL_CERT_FILE at the test CA, so
// clients that use the TLS library's default verification paths trust it; nothing switches verification off.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace tarnwall::test {

// Good: SAN DNS:localhost and IP:127.0.0.1, common name localhost.
// WrongSanRightCommonName: SAN DNS:wrong.invalid, common name localhost.
// NoSubjectAltName: no SAN, common name localhost.
// NameOnlySan: SAN DNS:localhost, common name 127.0.0.1.
enum class ServerCert { Good, WrongHost, Expired, UntrustedCa, WrongSanRightCommonName, NoSubjectAltName, NameOnlySan };

struct TlsMaterial {
  std::filesystem::path dir;
  std::filesystem::path caCert;  // the CA the tests trust
  std::filesystem::path untrustedCaCert;
  std::filesystem::path serverKey;  // one key for every server certificate
  std::filesystem::path CertFile(ServerCert kind) const;
};

const TlsMaterial& TestTlsMaterial();

// Sets SSL_CERT_FILE to the test CA (before the first TLS client is made).
void TrustTestCa();

// An httplib::SSLServer on 127.0.0.1 and a free port, served on a thread of
// its own. Register handlers on Server() before Start(); the destructor stops
// and joins.
class LocalHttpsServer {
 public:
  explicit LocalHttpsServer(ServerCert cert = ServerCert::Good);
  ~LocalHttpsServer();
  LocalHttpsServer(const LocalHttpsServer&) = delete;
  LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

  httplib::SSLServer& Server() { return *server; }
  void Start();
  int Port() const { return port; }
  // "https://<host>:<port>"
  std::string BaseAddress(const std::string& host = "localhost") const;

 private:
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
};

}  // namespace tarnwall::test
