#include "filter/AddressTable.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace tarnwall::filter_detail {

namespace {

// A seed per process, so that nobody who sends the list can pick texts that
// all land in one run of buckets.
std::uint64_t Seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return h;
}

std::size_t BucketCountFor(std::size_t entries) {
  // At most 3/4 full, so probes stay short; any count, not only a power of
  // two (a million entries in 1.33 million buckets, not in two million).
  return std::max<std::size_t>(16, (4 * entries + 2) / 3);
}

}  // namespace

std::uint32_t AddressTable::Hash(std::string_view text) noexcept {
  // Eight bytes per step: address texts are 7 to 45 bytes long.
  std::uint64_t h = Seed() ^ (text.size() * kMultiplier);
  std::size_t i = 0;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    h = Mix(h ^ word) * kMultiplier;
  }
  if (i < text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, text.size() - i);
    h = Mix(h ^ word) * kMultiplier;
  }
  return static_cast<std::uint32_t>(Mix(h));
}

std::uint32_t AddressTable::Find(std::string_view text, std::uint32_t hash) const noexcept {
  if (buckets.empty()) return kAbsent;
  for (std::size_t b = Home(hash);; b = Next(b)) {
    const Bucket& bucket = buckets[b];
    if (bucket.index == 0) return kAbsent;
    if (bucket.hash == hash) {
      const std::uint32_t index = bucket.index - 1;
      const Entry& e = entries[index];
      if (e.textLength == text.size() && std::memcmp(texts.data() + e.textOffset, text.data(), text.size()) == 0) {
        return index;
      }
    }
  }
}

std::size_t AddressTable::BucketOf(std::uint32_t index, std::uint32_t hash) const noexcept {
  for (std::size_t b = Home(hash);; b = Next(b)) {
    if (buckets[b].index == index + 1) return b;
  }
}

std::uint32_t AddressTable::Insert(std::string_view text, std::uint32_t hash, const Entry& ids) {
  if (text.size() > kMaxTextLength) throw std::length_error("address text too long");
  if (entries.size() >= 0xFFFFFFFEu || texts.size() + text.size() > 0xFFFFFFFFu) {
    throw std::length_error("address table full");
  }
  // Grow at 7/8 full, to twice the size; Reserve grows earlier, and only as
  // far as it must, for a known list.
  if (8 * (entries.size() + 1) > 7 * buckets.size()) {
    Rehash(std::max(2 * buckets.size(), BucketCountFor(entries.size() + 1)));
  }
  Entry e = ids;
  e.textOffset = static_cast<std::uint32_t>(texts.size());
  e.textLength = static_cast<std::uint8_t>(text.size());
  texts.insert(texts.end(), text.begin(), text.end());
  entries.push_back(e);
  const auto index = static_cast<std::uint32_t>(entries.size() - 1);
  std::size_t b = Home(hash);
  while (buckets[b].index != 0) b = Next(b);
  buckets[b] = {hash, index + 1};
  if (logging) Log(text, '+');
  return index;
}

void AddressTable::Log(std::string_view text, char sign) {
  if (changeLog.size() + text.size() + 1 > logLimit) {
    logging = false;
    std::string().swap(changeLog);
    return;
  }
  changeLog.append(text);
  changeLog.push_back(sign);
}

void AddressTable::StartChangeLog(std::size_t maxBytes) {
  logging = true;
  logLimit = maxBytes;
  changeLog.clear();
}

bool AddressTable::TakeChangeLog(std::string& out) {
  if (!logging) return false;
  out.append(changeLog);
  changeLog.clear();
  return true;
}

void AddressTable::Prefetch(std::uint32_t hash) const noexcept {
  if (buckets.empty()) return;
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(&buckets[Home(hash)]);
#endif
}

void AddressTable::Erase(std::uint32_t index, std::uint32_t hash) noexcept {
  // Backward-shift deletion: every entry of the run after the hole that may
  // live in it moves up, so a probe never stops early at a hole.
  const auto last = static_cast<std::uint32_t>(entries.size() - 1);
  // The last entry moves into the erased one's place, so its bucket is
  // rewritten below: ask for it now, while the run is shifted.
  const std::uint32_t lastHash = index != last ? Hash(Text(last)) : 0;
  if (index != last) Prefetch(lastHash);
  std::size_t hole = BucketOf(index, hash);
  for (std::size_t b = Next(hole); buckets[b].index != 0; b = Next(b)) {
    const std::size_t home = Home(buckets[b].hash);
    // Moves when its home does not lie cyclically in (hole, b].
    const bool homeAfterHole = hole <= b ? (home > hole && home <= b) : (home > hole || home <= b);
    if (!homeAfterHole) {
      buckets[hole] = buckets[b];
      hole = b;
    }
  }
  buckets[hole] = {0, 0};

  if (logging) Log(Text(index), '-');
  garbage += entries[index].textLength;
  if (index != last) {
    buckets[BucketOf(last, lastHash)].index = index + 1;
    entries[index] = entries[last];
  }
  entries.pop_back();
}

std::string_view AddressTable::Text(std::uint32_t index) const noexcept {
  const Entry& e = entries[index];
  return {texts.data() + e.textOffset, e.textLength};
}

void AddressTable::Reserve(std::size_t count, std::size_t textBytes) {
  // Exact on a first load; otherwise never less than the usual growth, so
  // that lists reserved for one after another do not copy the table each time.
  const std::size_t total = entries.size() + count;
  if (total > entries.capacity()) entries.reserve(std::max(total, entries.capacity() + entries.capacity() / 2));
  const std::size_t bytes = texts.size() + textBytes;
  if (bytes > texts.capacity()) texts.reserve(std::max(bytes, texts.capacity() + texts.capacity() / 2));
  if (BucketCountFor(total) > buckets.size()) {
    Rehash(std::max(BucketCountFor(total), buckets.size() + buckets.size() / 2));
  }
}

void AddressTable::Rehash(std::size_t bucketCount) {
  std::vector<Bucket> old(bucketCount, Bucket{0, 0});
  old.swap(buckets);
  for (const Bucket& bucket : old) {
    if (bucket.index == 0) continue;
    std::size_t b = Home(bucket.hash);
    while (buckets[b].index != 0) b = Next(b);
    buckets[b] = bucket;
  }
}

void AddressTable::Compact() {
  if (garbage < 64 * 1024 || 2 * garbage < texts.size()) return;
  std::vector<char> fresh;
  fresh.reserve(texts.size() - garbage);
  for (Entry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(fresh.size());
    fresh.insert(fresh.end(), texts.begin() + e.textOffset, texts.begin() + e.textOffset + e.textLength);
    e.textOffset = offset;
  }
  texts = std::move(fresh);
  garbage = 0;
}

void AddressTable::Clear() noexcept {
  // Gives the memory back: a closed engine holds nothing.
  std::vector<Entry>().swap(entries);
  std::vector<char>().swap(texts);
  std::vector<Bucket>().swap(buckets);
  garbage = 0;
  logging = false;
  std::string().swap(changeLog);
}

}  // namespace tarnwall::filter_detail
