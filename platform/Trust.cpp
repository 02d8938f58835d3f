// The trust check's portable half: the signer list and its text form.
#include "platform/Trust.h"

#include <cctype>
#include <memory>
#include <utility>

namespace tarnwall::platform {

namespace {

// Returns -1, which no digit can give, so the caller detects a bad character by its sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast is needed because std::isspace is undefined for negative values other than EOF, which
// bytes above 0x7F become where char is signed.
bool IsSeparator(char c) { return c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c)); }

}  // namespace

std::optional<std::vector<SignerKeyHash>> ParseSignerKeys(std::string_view text) {
  std::vector<SignerKeyHash> keys;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    // The list ends normally only here, after separators are skipped, so leading, repeated and
    // trailing ones are harmless.
    if (i == text.size()) break;
    SignerKeyHash key{};
    for (std::size_t k = 0; k < key.size(); ++k, i += 2) {
      const int high = i < text.size() ? HexValue(text[i]) : -1;
      const int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      // The first digit is the high half: "9f" gives 9 << 4 | 15 = 159.
      key[k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (i < text.size() && !IsSeparator(text[i])) return std::nullopt;  // longer than one identity
    keys.push_back(key);
  }
  // Empty or separator-only text arrives here without a key and counts as a failure, not as an
  // empty list.
  if (keys.empty()) return std::nullopt;
  return keys;
}

namespace {

class SystemTrustCheck final : public TrustCheck {
 public:
  explicit SystemTrustCheck(std::vector<SignerKeyHash> s) : signers(std::move(s)) {}

  // An empty list trusts nobody, whatever the system's verification says.
  std::optional<SignedFile> Check(const PinnedFile& file) override {
    if (signers.empty()) return std::nullopt;
    return CheckSignedByListedSigner(file, signers);
  }

 private:
  std::vector<SignerKeyHash> signers;
};

}  // namespace

std::unique_ptr<TrustCheck> MakeSystemTrustCheck(std::vector<SignerKeyHash> signers) {
  return std::make_unique<SystemTrustCheck>(std::move(signers));
}

}  // namespace tarnwall::platform
