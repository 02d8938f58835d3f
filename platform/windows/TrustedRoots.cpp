#include "platform/TrustedRoots.h"

#include <windows.h>

#include <wincrypt.h>

namespace tarnwall::platform {

// https://learn.microsoft.com/windows/win32/api/wincrypt/nf-wincrypt-certopensystemstorew
// https://learn.microsoft.com/windows/win32/api/wincrypt/nf-wincrypt-certenumcertificatesinstore
std::vector<std::vector<std::uint8_t>> SystemRootCertificates() {
  std::vector<std::vector<std::uint8_t>> certificates;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return certificates;
  // CertEnumCertificatesInStore frees the previous context on each call and
  // the last one when it returns null, so no context is left behind.
  PCCERT_CONTEXT context = nullptr;
  while ((context = ::CertEnumCertificatesInStore(store, context)) != nullptr) {
    if (context->dwCertEncodingType & X509_ASN_ENCODING) {
      const auto* bytes = static_cast<const std::uint8_t*>(context->pbCertEncoded);
      certificates.emplace_back(bytes, bytes + context->cbCertEncoded);
    }
  }
  ::CertCloseStore(store, 0);
  return certificates;
}

}  // namespace tarnwall::platform
