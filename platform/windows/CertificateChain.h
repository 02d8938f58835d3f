// What the two certificate checks of crypt32 share (the installer's signer
// chain, a TLS server's chain): one owner type per crypt32 object they hold,
// and the parameters of a chain built for one extended key usage.
// https://learn.microsoft.com/windows/win32/api/wincrypt/nf-wincrypt-certgetcertificatechain
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <memory>
#include <type_traits>

namespace tarnwall::platform::windows {

struct StoreCloser {
  void operator()(HCERTSTORE store) const noexcept { ::CertCloseStore(store, 0); }
};
struct ContextFreer {
  void operator()(PCCERT_CONTEXT context) const noexcept { ::CertFreeCertificateContext(context); }
};
struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const noexcept { ::CertFreeCertificateChain(chain); }
};
using CertStore = std::unique_ptr<std::remove_pointer_t<HCERTSTORE>, StoreCloser>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, ContextFreer>;
using CertChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// CERT_CHAIN_PARA asking for the usage `oid` (szOID_PKIX_KP_*), and nothing
// else. The record points into this object, which therefore stays put.
class UsageChainPara {
 public:
  explicit UsageChainPara(const char* oid) : usage{const_cast<LPSTR>(oid)} {
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  }
  UsageChainPara(const UsageChainPara&) = delete;
  UsageChainPara& operator=(const UsageChainPara&) = delete;

  CERT_CHAIN_PARA* Get() { return &para; }

 private:
  LPSTR usage[1];
  CERT_CHAIN_PARA para{};
};

}  // namespace tarnwall::platform::windows
