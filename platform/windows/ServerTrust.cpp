// TLS server certificates judged by the Windows chain engine (crypt32).
#include "platform/ServerTrust.h"

#include <windows.h>

#include <wincrypt.h>

#include <string>

#include "platform/windows/CertificateChain.h"

namespace tarnwall::platform {

namespace {

using windows::CertChain;
using windows::Certificate;
using windows::CertStore;

// A host name from the client is ASCII (an IDN arrives in its A-label form);
// any other byte makes the name unmatchable rather than guessed at.
bool WideHostName(const std::string& host, std::wstring& wide) {
  wide.clear();
  for (const char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
    wide.push_back(static_cast<wchar_t>(c));
  }
  return !wide.empty();
}

}  // namespace

bool SystemChecksServerCertificates() { return true; }

// https://learn.microsoft.com/windows/win32/api/wincrypt/nf-wincrypt-certgetcertificatechain
// https://learn.microsoft.com/windows/win32/api/wincrypt/nf-wincrypt-certverifycertificatechainpolicy
Result CheckServerChain(const std::vector<std::vector<std::uint8_t>>& chain, const std::string& hostName) {
  if (chain.empty()) return kInvalidParameter;
  std::wstring host;
  if (!WideHostName(hostName, host)) return static_cast<Result>(CERT_E_CN_NO_MATCH);

  // The certificates the server sent, in a store of this call only: the
  // engine may use them as intermediates, never as trust anchors.
  CertStore sent(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return ::GetLastError();
  PCCERT_CONTEXT added = nullptr;
  if (!::CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING, chain[0].data(),
                                          static_cast<DWORD>(chain[0].size()), CERT_STORE_ADD_ALWAYS, &added)) {
    return kInvalidParameter;
  }
  const Certificate server(added);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // A server's extra certificate that does not decode cannot help a chain;
    // the engine decides without it.
    ::CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING, chain[i].data(),
                                       static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  }

  // Built by the default engine (the system's roots and policies), now, for
  // server authentication. No revocation check: the client never made one.
  windows::UsageChainPara serverAuth(szOID_PKIX_KP_SERVER_AUTH);
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(nullptr, server.get(), nullptr, sent.get(), serverAuth.Get(), 0, nullptr, &built)) {
    return ::GetLastError();
  }
  const CertChain owned(built);

  // The SSL policy for a server named `host`: trust, validity, usage and name.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = 0;  // nothing ignored
  ssl.pwszServerName = host.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, owned.get(), &policy, &status)) {
    return ::GetLastError();
  }
  if (status.dwError != 0) return static_cast<Result>(status.dwError);
  // A chain that ends short of a root, or at a root the system does not
  // trust, is refused whatever the policy said: Windows' SSL policy refuses
  // both, but some implementations of it (Wine 8) pass a partial chain.
  const DWORD chainErrors = owned->TrustStatus.dwErrorStatus;
  if (chainErrors & CERT_TRUST_IS_PARTIAL_CHAIN) return static_cast<Result>(CERT_E_CHAINING);
  if (chainErrors & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<Result>(CERT_E_UNTRUSTEDROOT);
  return kSuccess;
}

}  // namespace tarnwall::platform
