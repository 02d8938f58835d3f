// The appended signature of an installer on Linux, laid out the way a signed
// Windows program carries its signature: at the end of the file.
//
//   [content][signature: DER CMS SignedData, detached][length: 4 bytes LE][magic: 8 bytes]
//
// The signature covers exactly the content bytes. Written by tools/sign and
// read by the trust check. Sizes are 64-bit throughout: the content may be
// of any size a file can have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct x509_st;  // OpenSSL's X509

namespace tarnwall::platform {

inline constexpr std::string_view kSignatureMagic{"TWSIGv1\n", 8};
inline constexpr std::size_t kSignatureTrailerSize = 4 + kSignatureMagic.size();
// A CMS block with a certificate or two is a few KiB; anything far larger is
// not one of ours.
inline constexpr std::size_t kMaxSignatureSize = 1 << 20;

// The signed attribute that names the release a signature covers: one
// UTF8String, the release version text (e.g. "2.1.15"), as given to the
// signing tool's --release. An object identifier of our own under the UUID
// arc (ITU-T X.667), which needs no registration.
inline constexpr const char* kReleaseAttributeOid = "2.25.42147662692133355027591140677032353402";

struct SignatureLayout {
  std::uint64_t contentSize;  // the content: bytes [0, contentSize)
  std::size_t signatureSize;  // the block: bytes [contentSize, contentSize + signatureSize)
};

// Where the parts of a file of `fileSize` bytes lie, from its last
// kSignatureTrailerSize bytes `trailer`; nullopt when the trailer is missing
// or names a length that does not fit the file.
std::optional<SignatureLayout> ReadSignatureTrailer(std::string_view trailer, std::uint64_t fileSize);

struct SignedParts {
  std::string_view content;
  std::string_view signature;
};

// The two parts of a signed file held in memory; nullopt as for
// ReadSignatureTrailer. Views into `file`.
std::optional<SignedParts> SplitAppendedSignature(std::string_view file);

// The signature block and trailer that follow the content.
std::string SignatureSuffix(std::string_view signature);

// `content` followed by SignatureSuffix(signature).
std::string AppendSignature(std::string_view content, std::string_view signature);

// Whether `cert` is meant for code: an extended key usage that names code
// signing, and a key usage (when present) that allows signatures. The trust
// check accepts no other signer, and the signing tool signs with no other.
bool IsCodeSigningCertificate(x509_st* cert);

}  // namespace tarnwall::platform
