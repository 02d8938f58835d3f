#include "platform/Trust.h"

#include <windows.h>

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <winver.h>
#include <wintrust.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/windows/CertificateChain.h"
#include "platform/windows/SignatureTimestamp.h"
#include "platform/windows/PinnedFileImpl.h"
#include "platform/windows/UpdateRecords.h"

namespace tarnwall::platform {

namespace {

// The SHA-256 of the DER of the leaf certificate's SubjectPublicKeyInfo.
bool SignerKeyOf(const CERT_CONTEXT* cert, SignerKeyHash& digest) {
  if (cert == nullptr || cert->pCertInfo == nullptr) return false;
  BYTE* encoded = nullptr;
  DWORD length = 0;
  if (!::CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &cert->pCertInfo->SubjectPublicKeyInfo,
                             CRYPT_ENCODE_ALLOC_FLAG, nullptr, &encoded, &length)) {
    return false;
  }
  const windows::UniqueLocal<BYTE> der(encoded);  // the encoder's LocalAlloc
  DWORD digestSize = static_cast<DWORD>(digest.size());
  const bool hashed = ::CryptHashCertificate2(L"SHA256" /* BCRYPT_SHA256_ALGORITHM */, 0, nullptr, der.get(), length,
                                              digest.data(), &digestSize) &&
                      digestSize == digest.size();
  return hashed;
}

// The first signer of a verified file and its leaf certificate, from the
// state the verify call left open (valid until that state is closed).
struct VerifiedSigner {
  CRYPT_PROVIDER_DATA* provider = nullptr;
  CRYPT_PROVIDER_SGNR* signer = nullptr;
  const CERT_CONTEXT* leaf = nullptr;
};

VerifiedSigner SignerOf(HANDLE state) {
  VerifiedSigner found;
  found.provider = ::WTHelperProvDataFromStateData(state);
  found.signer = found.provider ? ::WTHelperGetProvSignerFromChain(found.provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* leaf = found.signer ? ::WTHelperGetProvCertFromChain(found.signer, 0) : nullptr;
  found.leaf = leaf ? leaf->pCert : nullptr;
  return found;
}

bool IsListedSigner(const VerifiedSigner& verified, const std::vector<SignerKeyHash>& signers) {
  SignerKeyHash digest{};
  return SignerKeyOf(verified.leaf, digest) && std::find(signers.begin(), signers.end(), digest) != signers.end();
}

// The signer's chain as this machine's chain engine builds it: from the
// leaf, with the certificates the signature carries as intermediates (never
// as anchors), for code signing, as of the signing time a timestamp
// vouches for (an RFC 3161 one verified here first: not every WinVerifyTrust
// dates a signature by it), else now. Revocation only where already known
// (cached lists, the Disallowed store): an update check never waits on the
// network.
// A null chain when none could be built.
windows::CertChain BuildSignerChain(const VerifiedSigner& verified) {
  windows::CertStore carried;
  if (verified.provider->hMsg != nullptr) {
    carried.reset(
        ::CertOpenStore(CERT_STORE_PROV_MSG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, verified.provider->hMsg));
  }
  windows::UsageChainPara codeSigning(szOID_PKIX_KP_CODE_SIGNING);
  FILETIME asOf = verified.signer->sftVerifyAsOf;
  if (verified.signer->psSigner != nullptr) {
    if (const auto stamped = windows::TimestampOf(*verified.signer->psSigner)) asOf = *stamped;
  }
  const bool dated = asOf.dwLowDateTime != 0 || asOf.dwHighDateTime != 0;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(
          nullptr, verified.leaf, dated ? &asOf : nullptr, carried.get(), codeSigning.Get(),
          CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, nullptr, &built)) {
    return nullptr;
  }
  return windows::CertChain(built);
}

// Windows' Authenticode policy already refuses such chains, but an
// implementation of it may not (Wine 8 passes an untrusted root and a chain
// that stops at the leaf), and the decision to run a program must not
// depend on it: the chain is judged here as well.
bool IsSignerChainSound(const VerifiedSigner& verified) {
  const windows::CertChain chain = BuildSignerChain(verified);
  return chain && windows::SignerChainFaults(chain->TrustStatus.dwErrorStatus) == 0;
}

// What the file's version resource says of it: the product version, as four
// dotted numbers, and the InternalName of its first string table; each empty
// when the file has none. The resource lies inside the bytes the
// Authenticode digest covers, so it is as signed as the code. Read by path
// while the file is held (the hold shares reading, so this is the held
// file).
// https://learn.microsoft.com/windows/win32/api/winver/nf-winver-getfileversioninfow
// https://learn.microsoft.com/windows/win32/api/winver/nf-winver-verqueryvaluew
struct VersionResource {
  std::string release;
  std::string internalName;
};

std::string InternalNameOf(const std::vector<BYTE>& block) {
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) ||
      translations == nullptr || length < sizeof(Translation)) {
    return {};
  }
  wchar_t key[64];
  std::swprintf(key, sizeof key / sizeof key[0], L"\\StringFileInfo\\%04x%04x\\InternalName", translations[0].language,
                translations[0].codePage);
  wchar_t* value = nullptr;
  UINT chars = 0;
  if (!::VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &chars) || value == nullptr) return {};
  // The length counts the terminating null where there is one.
  const std::wstring_view text(value, ::wcsnlen(value, chars));
  std::string narrow;
  for (const wchar_t c : text) {
    // Only the printable ASCII of a name of ours; anything else reads '?'.
    narrow += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
  }
  return narrow;
}

VersionResource VersionResourceOf(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<BYTE> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
  VersionResource found;
  found.internalName = InternalNameOf(block);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE) {
    return found;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
  found.release = text;
  return found;
}

}  // namespace

// SHA-256 through CNG, streamed over the held handle by position.
// https://learn.microsoft.com/windows/win32/api/bcrypt/nf-bcrypt-bcrypthashdata
std::optional<FileDigest> DigestOfHeldFile(const PinnedFile& file) {
  const HANDLE handle = file.Native().handle.get();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return std::nullopt;
  }
  const auto closeAlgorithm = [](BCRYPT_ALG_HANDLE a) noexcept { ::BCryptCloseAlgorithmProvider(a, 0); };
  const std::unique_ptr<void, decltype(closeAlgorithm)> algorithmOwner(algorithm, closeAlgorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) return std::nullopt;
  const auto destroyHash = [](BCRYPT_HASH_HANDLE h) noexcept { ::BCryptDestroyHash(h); };
  const std::unique_ptr<void, decltype(destroyHash)> hashOwner(hash, destroyHash);

  std::vector<UCHAR> buffer(256 * 1024);
  for (ULONGLONG offset = 0;;) {
    // Read by position: nothing depends on the handle's file pointer.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!::ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::nullopt;
    }
    if (read == 0) break;
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash, buffer.data(), read, 0))) return std::nullopt;
    offset += read;
  }
  FileDigest digest{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    return std::nullopt;
  }
  return digest;
}

// Authenticode through WinVerifyTrust:
// https://learn.microsoft.com/windows/win32/api/wintrust/nf-wintrust-winverifytrust
std::optional<SignedFile> CheckSignedByListedSigner(const PinnedFile& file, const std::vector<SignerKeyHash>& signers) {
  // The path names the held file: while it is held nothing can replace it.
  const std::wstring path = file.Path().wstring();
  windows::TrustRecords records;
  windows::FillTrustRecords(path.c_str(), records);
  GUID action = windows::GenericVerifyAction();
  const LONG status = ::WinVerifyTrust(nullptr, &action, &records.data);
  // Any trusted publisher is not enough: the signer must be the vendor, on a
  // sound chain. Its certificate lives in the verification state, so both,
  // and the release the signed file names, are read before that state is
  // closed.
  std::optional<SignedFile> trusted;
  if (windows::PolicyAllowsSignerChecks(status)) {
    const VerifiedSigner verified = SignerOf(records.data.hWVTStateData);
    if (verified.leaf != nullptr && IsListedSigner(verified, signers) && IsSignerChainSound(verified)) {
      if (const std::optional<FileDigest> digest = DigestOfHeldFile(file)) {
        VersionResource resource = VersionResourceOf(path);
        trusted = SignedFile{std::move(resource.release), *digest, std::move(resource.internalName)};
      }
    }
  }
  // The state of the first call is released whatever it returned.
  windows::MakeCloseRecords(records);
  ::WinVerifyTrust(nullptr, &action, &records.data);
  return trusted;
}

}  // namespace tarnwall::platform
