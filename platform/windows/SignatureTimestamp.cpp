#include "platform/windows/SignatureTimestamp.h"

#include <cstring>
#include <span>
#include <vector>

#include "platform/windows/CertificateChain.h"
#include "platform/windows/UpdateRecords.h"

namespace tarnwall::platform::windows {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// szOID_RFC3161_counterSign; the OID of SHA-256 as DER contents.
constexpr const char* kTimestampAttribute = "1.3.6.1.4.1.311.3.3.1";
constexpr unsigned char kSha256Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

using CryptMessage = UniqueOwner<HCRYPTMSG, &::CryptMsgClose>;
using Bytes = std::span<const BYTE>;

// A reader of DER: one element at a time from the front of `rest`.
struct Der {
  Bytes rest;

  // The next element, if it has `tag`: its contents; the reader moves past it.
  std::optional<Bytes> Take(BYTE tag) {
    if (rest.size() < 2 || rest[0] != tag) return std::nullopt;
    std::size_t length = rest[1];
    std::size_t header = 2;
    if (length & 0x80) {
      const std::size_t bytes = length & 0x7F;
      if (bytes == 0 || bytes > 4 || rest.size() < 2 + bytes) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | rest[2 + i];
      header += bytes;
    }
    if (rest.size() - header < length) return std::nullopt;
    const Bytes contents = rest.subspan(header, length);
    rest = rest.subspan(header + length);
    return contents;
  }
};

struct TimestampInfo {
  Bytes imprint;  // SHA-256 of the signature value
  FILETIME time{};
};

// GeneralizedTime "YYYYMMDDHHMMSS[.f...]Z" as a FILETIME.
std::optional<FILETIME> TimeOf(Bytes text) {
  if (text.size() < 15 || text[text.size() - 1] != 'Z') return std::nullopt;
  int digits[14];
  for (int i = 0; i < 14; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    digits[i] = text[i] - '0';
  }
  const auto two = [&digits](int at) { return static_cast<WORD>(digits[at] * 10 + digits[at + 1]); };
  SYSTEMTIME system{};
  system.wYear = static_cast<WORD>(two(0) * 100 + two(2));
  system.wMonth = two(4);
  system.wDay = two(6);
  system.wHour = two(8);
  system.wMinute = two(10);
  system.wSecond = two(12);
  FILETIME file{};
  if (!::SystemTimeToFileTime(&system, &file)) return std::nullopt;
  return file;
}

// TSTInfo: version, policy, messageImprint {algorithm, hash}, serial, genTime.
// Only a SHA-256 imprint is taken.
std::optional<TimestampInfo> ParseTimestampInfo(Bytes der) {
  Der outer{der};
  const auto info = outer.Take(0x30);
  if (!info) return std::nullopt;
  Der fields{*info};
  if (!fields.Take(0x02) || !fields.Take(0x06)) return std::nullopt;
  const auto imprint = fields.Take(0x30);
  if (!imprint) return std::nullopt;
  Der imprintFields{*imprint};
  const auto algorithm = imprintFields.Take(0x30);
  if (!algorithm) return std::nullopt;
  Der algorithmFields{*algorithm};
  const auto oid = algorithmFields.Take(0x06);
  if (!oid || oid->size() != sizeof kSha256Oid || std::memcmp(oid->data(), kSha256Oid, sizeof kSha256Oid) != 0) {
    return std::nullopt;
  }
  const auto hash = imprintFields.Take(0x04);
  if (!hash || !fields.Take(0x02)) return std::nullopt;
  const auto generalized = fields.Take(0x18);
  if (!generalized) return std::nullopt;
  const auto time = TimeOf(*generalized);
  if (!time) return std::nullopt;
  return TimestampInfo{*hash, *time};
}

std::vector<BYTE> Parameter(HCRYPTMSG message, DWORD type) {
  DWORD size = 0;
  if (!::CryptMsgGetParam(message, type, 0, nullptr, &size)) return {};
  std::vector<BYTE> value(size);
  if (!::CryptMsgGetParam(message, type, 0, value.data(), &size)) return {};
  value.resize(size);
  return value;
}

bool IsSha256Of(Bytes digest, const CRYPT_DATA_BLOB& data) {
  BYTE computed[32] = {};
  DWORD size = sizeof computed;
  return ::CryptHashCertificate2(L"SHA256", 0, nullptr, data.pbData, data.cbData, computed, &size) &&
         size == sizeof computed && digest.size() == sizeof computed &&
         std::memcmp(digest.data(), computed, sizeof computed) == 0;
}

}  // namespace

std::optional<FILETIME> TimestampOf(const CMSG_SIGNER_INFO& signer) {
  const CRYPT_ATTRIBUTE* attribute = nullptr;
  for (DWORD i = 0; i < signer.UnauthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& candidate = signer.UnauthAttrs.rgAttr[i];
    if (candidate.pszObjId != nullptr && std::strcmp(candidate.pszObjId, kTimestampAttribute) == 0 &&
        candidate.cValue == 1) {
      attribute = &candidate;
    }
  }
  if (attribute == nullptr) return (std::fprintf(stderr, "TSDBG 1\n", 1), std::nullopt);
  const CRYPT_ATTR_BLOB& token = attribute->rgValue[0];
  CryptMessage message(::CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!message || !::CryptMsgUpdate(message.get(), token.pbData, token.cbData, TRUE))
    return (std::fprintf(stderr, "TSDBG 2\n", 2), std::nullopt);

  // The authority's signature over the token, by the certificate it carries.
  const std::vector<BYTE> signerInfo = Parameter(message.get(), CMSG_SIGNER_CERT_INFO_PARAM);
  if (signerInfo.empty()) return (std::fprintf(stderr, "TSDBG 3\n", 3), std::nullopt);
  CertStore carried(::CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message.get()));
  if (!carried) return (std::fprintf(stderr, "TSDBG 4\n", 4), std::nullopt);
  Certificate authority(::CertGetSubjectCertificateFromStore(
      carried.get(), kEncoding, reinterpret_cast<CERT_INFO*>(const_cast<BYTE*>(signerInfo.data()))));
  if (!authority || !::CryptMsgControl(message.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, authority->pCertInfo)) {
    return (std::fprintf(stderr, "TSDBG 5\n", 5), std::nullopt);
  }

  // What it says: the time, for the hash of this signature value.
  const std::vector<BYTE> content = Parameter(message.get(), CMSG_CONTENT_PARAM);
  // The content comes as TSTInfo, or still in its OCTET STRING (as the
  // token's eContent holds it), depending on the implementation.
  Bytes tstInfo{content.data(), content.size()};
  Der wrapped{tstInfo};
  if (const auto inner = wrapped.Take(0x04); inner && wrapped.rest.empty()) tstInfo = *inner;
  const auto info = ParseTimestampInfo(tstInfo);
  if (!info || !IsSha256Of(info->imprint, signer.EncryptedHash))
    return (std::fprintf(stderr, "TSDBG 6\n", 6), std::nullopt);

  // The authority itself, as of that time, for time stamping.
  UsageChainPara timeStamping(szOID_PKIX_KP_TIMESTAMP_SIGNING);
  FILETIME asOf = info->time;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(
          nullptr, authority.get(), &asOf, carried.get(), timeStamping.Get(),
          CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, nullptr, &built)) {
    return (std::fprintf(stderr, "TSDBG 7\n", 7), std::nullopt);
  }
  const CertChain chain(built);
  if (SignerChainFaults(chain->TrustStatus.dwErrorStatus) != 0)
    return (std::fprintf(stderr, "TSDBG 8\n", 8), std::nullopt);
  return info->time;
}

}  // namespace tarnwall::platform::windows
