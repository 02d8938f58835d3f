#include "platform/Trust.h"

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>

#include "platform/windows/UpdateRecords.h"

namespace tarnwall::platform {

namespace {

// The SHA-256 of the DER of the leaf certificate's SubjectPublicKeyInfo.
bool SignerKeyOf(const CERT_CONTEXT* cert, SignerKeyHash& digest) {
  if (cert == nullptr || cert->pCertInfo == nullptr) return false;
  BYTE* der = nullptr;
  DWORD length = 0;
  if (!::CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &cert->pCertInfo->SubjectPublicKeyInfo,
                             CRYPT_ENCODE_ALLOC_FLAG, nullptr, &der, &length)) {
    return false;
  }
  DWORD digestSize = static_cast<DWORD>(digest.size());
  const bool hashed = ::CryptHashCertificate2(L"SHA256" /* BCRYPT_SHA256_ALGORITHM */, 0, nullptr, der, length, digest.data(),
                                              &digestSize) &&
                      digestSize == digest.size();
  ::LocalFree(der);
  return hashed;
}

// The signer of a verified file, from the state the verify call left open:
// provider data, its first signer, that signer's leaf certificate.
bool IsListedSigner(HANDLE state, const std::vector<SignerKeyHash>& signers) {
  CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* leaf = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  SignerKeyHash digest{};
  return leaf != nullptr && SignerKeyOf(leaf->pCert, digest) &&
         std::find(signers.begin(), signers.end(), digest) != signers.end();
}

// Authenticode through WinVerifyTrust: https://learn.microsoft.com/windows/win32/api/wintrust/nf-wintrust-winverifytrust
class AuthenticodeTrustCheck final : public TrustCheck {
 public:
  explicit AuthenticodeTrustCheck(std::vector<SignerKeyHash> s) : signers(std::move(s)) {}

  bool IsTrusted(const PinnedFile& file) override {
    // The path names the held file: while it is held nothing can replace it.
    const std::wstring path = file.Path().wstring();
    windows::TrustRecords records;
    windows::FillTrustRecords(path.c_str(), records);
    GUID action = windows::GenericVerifyAction();
    const LONG status = ::WinVerifyTrust(nullptr, &action, &records.data);
    // Any trusted publisher is not enough: the signer must be the vendor.
    // Its certificate lives in the verification state, so it is read
    // before that state is closed.
    const bool trusted = status == 0 && IsListedSigner(records.data.hWVTStateData, signers);
    // The state of the first call is released whatever it returned.
    windows::MakeCloseRecords(records);
    ::WinVerifyTrust(nullptr, &action, &records.data);
    return trusted;
  }

 private:
  std::vector<SignerKeyHash> signers;
};

}  // namespace

std::unique_ptr<TrustCheck> MakeSystemTrustCheck(std::vector<SignerKeyHash> signers) {
  return std::make_unique<AuthenticodeTrustCheck>(std::move(signers));
}

}  // namespace tarnwall::platform
