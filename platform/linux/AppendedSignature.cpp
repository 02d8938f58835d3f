#include "platform/linux/AppendedSignature.h"

#include <cstdint>

namespace tarnwall::platform {

std::optional<SignedParts> SplitAppendedSignature(std::string_view file) {
  if (file.size() < kSignatureTrailerSize) return std::nullopt;
  if (file.substr(file.size() - kSignatureMagic.size()) != kSignatureMagic) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(file.data() + file.size() - kSignatureTrailerSize);
  const std::size_t length = std::size_t{p[0]} | std::size_t{p[1]} << 8 | std::size_t{p[2]} << 16 |
                             std::size_t{p[3]} << 24;
  const std::size_t before = file.size() - kSignatureTrailerSize;
  if (length == 0 || length > kMaxSignatureSize || length > before) return std::nullopt;
  return SignedParts{file.substr(0, before - length), file.substr(before - length, length)};
}

std::string AppendSignature(std::string_view content, std::string_view signature) {
  std::string out;
  out.reserve(content.size() + signature.size() + kSignatureTrailerSize);
  out.append(content);
  out.append(signature);
  const auto length = static_cast<std::uint32_t>(signature.size());
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xFF);
  out.append(kSignatureMagic);
  return out;
}

}  // namespace tarnwall::platform
