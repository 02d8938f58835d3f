/*
 * Frames the list texts with a header carrying their SHA-256, and hands them back only if a
 * recomputed digest agrees. Writing reserves the header's room, appends the texts, then seals;
 * both directions take the body's offset from Header() and kDigestHex, so a changed prefix makes
 * older files read as damaged.
 */
#include "service/StoredList.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "common/ProtectedLiteral.h"

namespace tarnwall {

namespace {

std::string Header() { return TW_LITERAL("tarnwall-list 1 ").Text(); }
constexpr std::size_t kDigestHex = 64;

std::string DigestHex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error(TW_LITERAL("SHA-256 unavailable").Text());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(kDigestHex);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, in lower case: 0xA7 gives "a7". Decoding compares the digits as text, so
    // upper case would not match.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

std::size_t StoredListHeaderBytes() { return Header().size() + kDigestHex + 1; }

void SealStoredList(std::string& content) {
  const std::size_t bodyAt = StoredListHeaderBytes();
  if (content.size() < bodyAt) throw std::invalid_argument(TW_LITERAL("stored list without header room").Text());
  // Exactly bodyAt bytes long (16 + 64 + 1 = 81), so the replacement below shifts no text.
  const std::string header = Header() + DigestHex(std::string_view(content).substr(bodyAt)) + '\n';
  content.replace(0, header.size(), header);
}

std::string EncodeStoredList(std::string_view texts) {
  std::string content(StoredListHeaderBytes(), ' ');
  content.append(texts);
  SealStoredList(content);
  return content;
}

std::optional<std::string_view> DecodeStoredList(std::string_view content) {
  const std::string header = Header();
  const std::size_t bodyAt = header.size() + kDigestHex + 1;
  // The size test comes first and keeps the index in range; exactly 81 bytes is a valid empty
  // list, not damage.
  if (content.size() < bodyAt || content.substr(0, header.size()) != header || content[bodyAt - 1] != '\n') {
    return std::nullopt;
  }
  const std::string_view body = content.substr(bodyAt);
  if (content.substr(header.size(), kDigestHex) != DigestHex(body)) return std::nullopt;
  return body;
}

}  // namespace tarnwall
