/*
 * Turns the signer list fixed at build time into key hashes and builds the system trust check from
 * them. ParseSignerKeys walks the text with one index, and a single bad entry rejects the whole
 * list. BuiltInSignerKeys runs it once over TARNWALL_SIGNER_KEYS and keeps the result, which the
 * parameterless MakeSystemTrustCheck passes to the overload taking a list.
 */
#include <cctype>

#include "BuildSettings.h"
#include "platform/Trust.h"

namespace tarnwall::platform {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparator(char c) { return c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c)); }

}  // namespace

std::optional<std::vector<SignerKeyHash>> ParseSignerKeys(std::string_view text) {
  std::vector<SignerKeyHash> keys;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    if (i == text.size()) break;
    SignerKeyHash key{};
    for (std::size_t k = 0; k < key.size(); ++k, i += 2) {
      const int high = i < text.size() ? HexValue(text[i]) : -1;
      // Both digits are bounds-checked, so a text ending inside an entry yields -1 here and is
      // refused, not read past its end.
      const int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      key[k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (i < text.size() && !IsSeparator(text[i])) return std::nullopt;  // longer than one identity
    keys.push_back(key);
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

const std::vector<SignerKeyHash>& BuiltInSignerKeys() {
  // The configure step refuses a malformed list; should one get through all
  // the same, nothing is trusted rather than anything.
  static const std::vector<SignerKeyHash> keys =
      ParseSignerKeys(TARNWALL_SIGNER_KEYS).value_or(std::vector<SignerKeyHash>{});
  return keys;
}

std::unique_ptr<TrustCheck> MakeSystemTrustCheck() { return MakeSystemTrustCheck(BuiltInSignerKeys()); }

}  // namespace tarnwall::platform
