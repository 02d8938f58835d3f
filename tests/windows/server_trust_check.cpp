// The HTTPS client's server check through the Windows chain engine, against
// the servers that tests/windows/server-trust-check.sh starts on loopback:
// the engine's verdict on each server's certificate, then a real request to
// each, which only the trusted server answers.
//
//   server_trust_check <certificate dir> <trusted port> <untrusted port>
//                      <wrong-host port> <expired port> <no-SAN port>
// The directory holds good.der, untrusted.der, wronghost.der, expired.der.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "net/HttpsClient.h"
#include "platform/ServerTrust.h"
#include "tests/windows/Check.h"

namespace {

using tarnwall::platform::CheckServerChain;
using tarnwall::platform::Result;

std::vector<std::uint8_t> ReadDer(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Hex(Result code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::printf("usage: server_trust_check <certificate dir> <trusted> <untrusted> <wrong host> <expired> <no SAN>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  TW_CHECK(tarnwall::platform::SystemChecksServerCertificates());

  struct Case {
    const char* name;
    const char* certificate;
    const char* port;
    Result expected;
  };
  const Case cases[] = {
      {"trusted", "good.der", argv[2], tarnwall::platform::kSuccess},
      {"untrusted", "untrusted.der", argv[3], static_cast<Result>(CERT_E_CHAINING)},
      {"wrong host", "wronghost.der", argv[4], static_cast<Result>(CERT_E_CN_NO_MATCH)},
      {"expired", "expired.der", argv[5], static_cast<Result>(CERT_E_EXPIRED)},
  };
  // The engine's SSL policy takes the common name where there is no SAN;
  // the client holds the name to the SAN alone and refuses the server.
  {
    tarnwall::HttpsClient client(std::string("https://localhost:") + argv[6]);
    const auto response = client.Get("/", tarnwall::RequestLimits{1 << 20, std::chrono::seconds(30)});
    TW_CHECK(!response.has_value(), "no SAN, the host in the common name: the request was answered");
    TW_CHECK(client.LastFailure() == tarnwall::RequestFailure::kTls, "no SAN: not refused by the TLS check");
  }
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> der = ReadDer(dir / c.certificate);
    TW_CHECK(!der.empty(), c.certificate);
    const Result verdict = CheckServerChain({der}, "localhost");
    TW_CHECK(verdict == c.expected,
             std::string(c.name) + ": engine says " + Hex(verdict) + ", expected " + Hex(c.expected));

    tarnwall::HttpsClient client(std::string("https://localhost:") + c.port);
    const auto response = client.Get("/", tarnwall::RequestLimits{1 << 20, std::chrono::seconds(30)});
    const bool answered = response.has_value();
    TW_CHECK(answered == (c.expected == tarnwall::platform::kSuccess),
             std::string(c.name) + (answered ? ": the request was answered" : ": the request got no response"));
    if (answered) std::printf("%s: status %d\n", c.name, response->status);
  }

  // Without the CA that issued it, a certificate's chain stops short of any
  // root: refused as such (Wine's own SSL policy would pass it).
  const std::vector<std::uint8_t> untrusted = ReadDer(dir / "untrusted.der");
  const std::vector<std::uint8_t> stranger = ReadDer(dir / "stranger.der");
  const Result partial = CheckServerChain({untrusted}, "localhost");
  TW_CHECK(partial == static_cast<Result>(CERT_E_CHAINING), "a chain short of its root: " + Hex(partial));
  // With it, the chain is whole but its root is not one the system trusts.
  const Result strange = CheckServerChain({untrusted, stranger}, "localhost");
  TW_CHECK(strange == static_cast<Result>(CERT_E_UNTRUSTEDROOT), "an untrusted root: " + Hex(strange));

  // The name asked for decides: the trusted certificate names localhost only.
  const std::vector<std::uint8_t> good = ReadDer(dir / "good.der");
  TW_CHECK(CheckServerChain({good}, "other.example") == static_cast<Result>(CERT_E_CN_NO_MATCH));
  // Nothing to judge, or no certificate at all: refused, never trusted.
  TW_CHECK(CheckServerChain({}, "localhost") == tarnwall::platform::kInvalidParameter);
  TW_CHECK(CheckServerChain({{0x30, 0x03, 0x02, 0x01, 0x00}}, "localhost") == tarnwall::platform::kInvalidParameter);
  TW_CHECK(CheckServerChain({good}, "") != tarnwall::platform::kSuccess);
  return tarnwall::checks::CheckSummary("server_trust_check");
}
