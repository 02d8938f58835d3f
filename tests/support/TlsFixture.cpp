#include "tests/support/TlsFixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "platform/OpenSsl.h"
#include "tests/support/TempDir.h"

namespace tarnwall::test {

namespace fs = std::filesystem;

namespace {

using platform::KeyPtr;
using CertPtr = platform::X509Ptr;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS test material: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key generation");
  return key;
}

// The context carries both certificates because some values are computed from them: "hash" digests
// the subject's public key, and "keyid" copies the issuer's subject key identifier. The key must
// therefore be set on `cert` first, and the issuer must already carry its identifier. X509_add_ext
// stores a copy, so `ext` is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const platform::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  Check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext.get(), -1);
}

// A certificate for `subjectKey`, signed by `issuerKey` (self-signed when
// `issuer` is null). `notBefore`/`notAfter` are offsets from now in seconds.
CertPtr MakeCert(const char* commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
                 const char* subjectAltName, long notBefore, long notAfter) {
  static std::mt19937_64 serials(std::random_device{}());
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serials() >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuerCert = issuer ? issuer : cert.get();
  if (isCa) {
    AddExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
    if (subjectAltName != nullptr) AddExtension(cert.get(), issuerCert, NID_subject_alt_name, subjectAltName);
    AddExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid");
  }
  Check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

void WritePem(const fs::path& path, X509* cert) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "open certificate file");
  // The result is kept until the file is closed, so a failed write throws without leaking the
  // handle.
  const bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  Check(ok, "write certificate");
}

void WritePem(const fs::path& path, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "open key file");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "write key");
  // Only the owner may read or write the private key, mode 0600.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

constexpr long kDay = 24L * 3600;
constexpr const char* kLoopbackNames = "DNS:localhost,IP:127.0.0.1";

const char* FileName(ServerCert kind) {
  switch (kind) {
    case ServerCert::Good: return "server.pem";
    case ServerCert::WrongHost: return "wrong-host.pem";
    case ServerCert::Expired: return "expired.pem";
    case ServerCert::UntrustedCa: return "untrusted.pem";
    case ServerCert::WrongSanRightCommonName: return "wrong-san.pem";
    case ServerCert::NoSubjectAltName: return "no-san.pem";
    case ServerCert::NameOnlySan: return "name-only-san.pem";
  }
  return "server.pem";
}

struct Material {
  TempDir temp{"tarnwall-tls"};
  TlsMaterial files;
  Material() {
    files.dir = temp.Path();
    files.caCert = files.dir / "ca.pem";
    files.untrustedCaCert = files.dir / "untrusted-ca.pem";
    files.serverKey = files.dir / "server.key";

    KeyPtr caKey = NewKey(), otherCaKey = NewKey(), serverKey = NewKey();
    CertPtr ca = MakeCert("Tarnwall Test CA", caKey.get(), nullptr, caKey.get(), true, nullptr, -kDay, 30 * kDay);
    CertPtr otherCa =
        MakeCert("Untrusted Test CA", otherCaKey.get(), nullptr, otherCaKey.get(), true, nullptr, -kDay, 30 * kDay);
    WritePem(files.caCert, ca.get());
    WritePem(files.untrustedCaCert, otherCa.get());
    WritePem(files.serverKey, serverKey.get());
    WritePem(
        files.CertFile(ServerCert::Good),
        MakeCert("localhost", serverKey.get(), ca.get(), caKey.get(), false, kLoopbackNames, -kDay, 30 * kDay).get());
    WritePem(files.CertFile(ServerCert::WrongHost), MakeCert("wrong.invalid", serverKey.get(), ca.get(), caKey.get(),
                                                             false, "DNS:wrong.invalid", -kDay, 30 * kDay)
                                                        .get());
    WritePem(
        files.CertFile(ServerCert::Expired),
        MakeCert("localhost", serverKey.get(), ca.get(), caKey.get(), false, kLoopbackNames, -3 * kDay, -kDay).get());
    WritePem(
        files.CertFile(ServerCert::UntrustedCa),
        MakeCert("localhost", serverKey.get(), otherCa.get(), otherCaKey.get(), false, kLoopbackNames, -kDay, 30 * kDay)
            .get());
    const auto issued = [&](ServerCert kind, const char* commonName, const char* subjectAltName) {
      WritePem(
          files.CertFile(kind),
          MakeCert(commonName, serverKey.get(), ca.get(), caKey.get(), false, subjectAltName, -kDay, 30 * kDay).get());
    };
    issued(ServerCert::WrongSanRightCommonName, "localhost", "DNS:wrong.invalid");
    issued(ServerCert::NoSubjectAltName, "localhost", nullptr);
    issued(ServerCert::NameOnlySan, "127.0.0.1", "DNS:localhost");
  }
};

}  // namespace

fs::path TlsMaterial::CertFile(ServerCert kind) const { return dir / FileName(kind); }

// The static is built on the first call, thread-safely, and lives until the process exits. If
// building throws, the next call tries again.
const TlsMaterial& TestTlsMaterial() {
  static Material material;
  return material.files;
}

// Generates the material if no one has yet, and replaces any value already set.
void TrustTestCa() { ::setenv("SSL_CERT_FILE", TestTlsMaterial().caCert.c_str(), 1); }

LocalHttpsServer::LocalHttpsServer(ServerCert cert) {
  const auto& m = TestTlsMaterial();
  server = std::make_unique<httplib::SSLServer>(m.CertFile(cert).c_str(), m.serverKey.c_str());
  if (!server->is_valid()) throw std::runtime_error("LocalHttpsServer: cannot load certificate");
}

LocalHttpsServer::~LocalHttpsServer() {
  // Stopping comes first, since the join waits for the accept loop to return. Without a Start
  // there is no thread to join.
  server->stop();
  if (thread.joinable()) thread.join();
}

void LocalHttpsServer::Start() {
  // Binding happens on the caller's thread, so the port is known, and a failure thrown, before the
  // accept loop starts.
  port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("LocalHttpsServer: cannot bind to loopback");
  thread = std::thread([this] { server->listen_after_bind(); });
  // Polls each millisecond, for at most ten seconds, until the new thread's loop reports that it
  // runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string LocalHttpsServer::BaseAddress(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port);
}

}  // namespace tarnwall::test
