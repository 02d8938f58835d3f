// What the two certificate checks of crypt32 share (the installer's signer
// chain, a TLS server's chain): the owner type of each crypt32 object they
// hold, of the family of platform/windows/Handle.h, and the parameters of a
// chain built for one extended key usage.
// https://learn.microsoft.com/windows/win32/api/wincrypt/nf-wincrypt-certgetcertificatechain
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include "platform/windows/Handle.h"

namespace tarnwall::platform::windows {

// CertCloseStore with no flags: the store goes when its last user lets go.
inline BOOL CloseCertStore(HCERTSTORE store) noexcept { return ::CertCloseStore(store, 0); }

using CertStore = UniqueOwner<HCERTSTORE, &CloseCertStore>;
using Certificate = UniqueOwner<PCCERT_CONTEXT, &::CertFreeCertificateContext>;
using CertChain = UniqueOwner<PCCERT_CHAIN_CONTEXT, &::CertFreeCertificateChain>;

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
