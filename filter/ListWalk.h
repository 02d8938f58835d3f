// The filter engine's walk over a list of texts, shared by its steps: each
// text in its one-byte form with its hash, worked out ahead of the table's
// probes; what a list costs the table; the backend's sizing hint. Internal
// to the engine (filter/).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/ByteTexts.h"
#include "filter/AddressTable.h"
#include "platform/AddressText.h"

namespace tarnwall::filter_detail {

// The one-byte form of a UTF-16 text, when it has one: every unit is the
// sign extension of a byte (0x0000-0x007F, 0xFF80-0xFFFF).
inline bool Narrow(const std::u16string& text, std::string& out) {
  out.clear();
  for (const char16_t unit : text) {
    if (unit > 0x7F && unit < 0xFF80) return false;
    out.push_back(static_cast<char>(static_cast<unsigned char>(unit & 0xFF)));
  }
  return true;
}

// One text of a UTF-16 list in its byte form, narrowed into `buffer` (false
// when it has none).
inline bool ByteForm(const std::vector<std::u16string>& list, std::size_t i, std::string& buffer,
                     std::string_view& out) {
  if (!Narrow(list[i], buffer)) return false;
  out = buffer;
  return true;
}
template <typename Texts>
constexpr bool kWide = std::is_same_v<Texts, std::vector<std::u16string>>;

// The hashes of a list's texts, worked out a few texts ahead of the one the
// engine is at, each with a hint to the table to fetch the bucket its probe
// will start at. The buckets of a large table are not in the cache, so
// without this every add and removal waits for its own miss; this way the
// misses of successive texts overlap. Texts are asked for in increasing
// order (gaps allowed).
class HashesAhead {
 public:
  HashesAhead(const AddressTable& table, const ByteTexts& texts) : table(table), texts(texts) {}

  std::uint32_t operator()(std::size_t i) {
    if (i >= hashed) hashed = i;
    for (const std::size_t end = std::min(texts.size(), i + kDistance + 1); hashed < end; ++hashed) {
      const std::uint32_t hash = AddressTable::Hash(texts[hashed]);
      ring[hashed % kRing] = hash;
      table.Prefetch(hash);
    }
    return ring[i % kRing];
  }

 private:
  // Far enough ahead to cover a miss with the work of the texts between;
  // the ring holds every hash from the one asked for to the furthest.
  static constexpr std::size_t kDistance = 16;
  static constexpr std::size_t kRing = 32;
  static_assert(kDistance < kRing);

  const AddressTable& table;
  const ByteTexts& texts;
  std::size_t hashed = 0;  // texts before this one are hashed
  std::array<std::uint32_t, kRing> ring{};
};

// UTF-16 lists are narrowed text by text and hashed there.
struct NoHashesAhead {
  NoHashesAhead(const AddressTable&, const std::vector<std::u16string>&) {}
};
template <typename Texts>
using HashesAheadOf = std::conditional_t<kWide<Texts>, NoHashesAhead, HashesAhead>;

// Hands `each` the byte text of addresses[i] and its hash, or `noByteForm`
// the UTF-16 text when it has no byte form (so is never an address).
template <typename Texts, typename Each, typename NoByteForm>
void WithByteText(const Texts& addresses, std::size_t i, std::string& buffer,
                  [[maybe_unused]] HashesAheadOf<Texts>& ahead, Each&& each, NoByteForm&& noByteForm) {
  if constexpr (kWide<Texts>) {
    std::string_view text;
    if (ByteForm(addresses, i, buffer, text)) {
      each(text, AddressTable::Hash(text));
    } else {
      noByteForm(addresses[i]);
    }
  } else {
    each(addresses[i], ahead(i));
  }
}
// Bytes of text the table stores for a list (a longer text is never held).
template <typename Texts>
std::size_t TextBytes(const Texts& list) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    bytes += std::min<std::size_t>(list[i].size(), platform::kLongestAddressText);
  return bytes;
}
// How many of `count` coming texts of `list` are IPv4 and IPv6 addresses, as
// far as a glance tells (a colon: IPv6), scaled to `count` when only part
// of the list is new; for the backend's sizing, never for a decision.
template <typename Texts>
std::pair<std::size_t, std::size_t> FamilyEstimate(const Texts& list, std::size_t count) {
  if (list.size() == 0) return {0, 0};
  std::size_t v6 = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& text = list[i];
    v6 += std::find(text.begin(), text.end(), ':') != text.end() ? 1 : 0;
  }
  const std::size_t scaled = static_cast<std::size_t>(static_cast<double>(v6) * count / list.size());
  return {count - std::min(scaled, count), std::min(scaled, count)};
}

constexpr auto kNeverQuiet = [](std::size_t) { return false; };
constexpr auto kNothingToSettle = [](auto, std::size_t, std::size_t) {};

}  // namespace tarnwall::filter_detail
