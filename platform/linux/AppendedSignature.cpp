/*
 * Builds and takes apart files that carry their signature at the end, and judges whether a
 * certificate may sign code. Reading starts from the last 12 bytes, which give the signature's
 * length and so the boundary before it; writing appends the same layout. No signature is verified
 * here.
 */
#include "platform/linux/AppendedSignature.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarnwall::platform {

std::optional<SignatureLayout> ReadSignatureTrailer(std::string_view trailer, std::uint64_t fileSize) {
  if (trailer.size() != kSignatureTrailerSize || fileSize < kSignatureTrailerSize) return std::nullopt;
  if (trailer.substr(4) != kSignatureMagic) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(trailer.data());
  const std::size_t length =
      std::size_t{p[0]} | std::size_t{p[1]} << 8 | std::size_t{p[2]} << 16 | std::size_t{p[3]} << 24;
  const std::uint64_t before = fileSize - kSignatureTrailerSize;
  // The bound by `before` keeps the subtraction below from wrapping; a signature that leaves empty
  // content passes. For 1000 bytes and length 200, `before` is 988 and the content 788 bytes.
  if (length == 0 || length > kMaxSignatureSize || length > before) return std::nullopt;
  return SignatureLayout{before - length, length};
}

std::optional<SignedParts> SplitAppendedSignature(std::string_view file) {
  if (file.size() < kSignatureTrailerSize) return std::nullopt;
  const auto layout = ReadSignatureTrailer(file.substr(file.size() - kSignatureTrailerSize), file.size());
  if (!layout) return std::nullopt;
  const auto contentSize = static_cast<std::size_t>(layout->contentSize);  // fits: it is part of `file`
  return SignedParts{file.substr(0, contentSize), file.substr(contentSize, layout->signatureSize)};
}

std::string SignatureSuffix(std::string_view signature) {
  std::string out(signature);
  const auto length = static_cast<std::uint32_t>(signature.size());
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xFF);
  out.append(kSignatureMagic);
  return out;
}

std::string AppendSignature(std::string_view content, std::string_view signature) {
  std::string out;
  out.reserve(content.size() + signature.size() + kSignatureTrailerSize);
  out.append(content);
  out.append(SignatureSuffix(signature));
  return out;
}

bool IsCodeSigningCertificate(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  // Both getters return all bits set when their extension is absent, so the flag test is what
  // rejects a missing extended key usage, while a missing key usage passes below.
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN)) return false;
  return (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

}  // namespace tarnwall::platform
