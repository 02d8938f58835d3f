// The filter engine's rejected texts: the texts it was given that are no
// address it blocks, kept by a key of bounded size and counted beyond
// kKeptRejectedTexts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/FilterEngine.h"

namespace tarnwall {

namespace {
// A long rejected text is kept as: its first units, a 0 unit, its length
// (two units) and a hash of the whole (four units): longer than any text
// kept whole, so the two kinds of key never meet.
constexpr std::size_t kKeyHeadUnits = FilterEngine::kReportedTextUnits - 6;
template <typename Text>
std::u16string LongKey(std::u16string head, std::size_t length, const Text& text) {
  const std::uint64_t hash = std::hash<Text>{}(text);
  head.push_back(u'\0');
  head.push_back(static_cast<char16_t>(length >> 16));
  head.push_back(static_cast<char16_t>(length & 0xFFFF));
  for (int shift = 48; shift >= 0; shift -= 16) head.push_back(static_cast<char16_t>((hash >> shift) & 0xFFFF));
  return head;
}
}  // namespace

std::u16string FilterEngine::RejectedKey(std::string_view text) {
  if (text.size() <= kReportedTextUnits) return Widen(text);
  return LongKey(Widen(text.substr(0, kKeyHeadUnits)), text.size(), text);
}

std::u16string FilterEngine::RejectedKey(const std::u16string& text) {
  if (text.size() <= kReportedTextUnits) return text;
  return LongKey(text.substr(0, kKeyHeadUnits), text.size(), std::u16string_view(text));
}

std::u16string FilterEngine::Reported(std::string_view text) {
  return Widen(text.substr(0, std::min(text.size(), kReportedTextUnits)));
}

void FilterEngine::KeepRejected(std::u16string key) {
  if (rejected.size() < kKeptRejectedTexts) {
    rejected.insert(std::move(key));
  } else if (!rejected.contains(key)) {
    ++rejectedBeyond;
  }
}

void FilterEngine::ForgetRejected(const std::u16string& key, bool noAddress) {
  if (rejected.erase(key) == 0 && noAddress && rejectedBeyond > 0) --rejectedBeyond;
}

void FilterEngine::Reject(std::string_view text, std::vector<std::u16string>& rejectedOut) {
  KeepRejected(RejectedKey(text));
  // Reported as far as they are kept: millions of junk texts must not cost
  // a string each.
  if (rejectedOut.size() < kKeptRejectedTexts) rejectedOut.push_back(Reported(text));
}

std::int32_t FilterEngine::RejectedTextCount() const {
  return static_cast<std::int32_t>(rejected.size() + rejectedBeyond);
}

}  // namespace tarnwall
