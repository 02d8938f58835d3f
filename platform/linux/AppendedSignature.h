// The appended signature of an installer on Linux, laid out the way a signed
// Windows program carries its signature: at the end of the file.
//
//   [content][signature: DER CMS SignedData, detached][length: 4 bytes LE][magic: 8 bytes]
//
// The signature covers exactly the content bytes. Written by tools/sign and
// read by the trust check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwall::platform {

inline constexpr std::string_view kSignatureMagic{"TWSIGv1\n", 8};
inline constexpr std::size_t kSignatureTrailerSize = 4 + kSignatureMagic.size();
// A CMS block with a certificate or two is a few KiB; anything far larger is
// not one of ours.
inline constexpr std::size_t kMaxSignatureSize = 1 << 20;

struct SignedParts {
  std::string_view content;
  std::string_view signature;
};

// The two parts of a signed file; nullopt when the trailer is missing or
// names a length that does not fit the file. Views into `file`.
std::optional<SignedParts> SplitAppendedSignature(std::string_view file);

// `content` followed by `signature` and the trailer.
std::string AppendSignature(std::string_view content, std::string_view signature);

}  // namespace tarnwall::platform
