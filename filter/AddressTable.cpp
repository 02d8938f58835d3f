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

// The 4 bytes of `text` when it is an IPv4 address written the one way
// Render writes it: four decimal parts of 0 to 255, no leading zero.
bool PackV4(std::string_view text, std::uint8_t* out) {
  if (text.size() < 7 || text.size() > 15) return false;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part != 0) {
      if (i == text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    for (; i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (i == start || value > 255 || (i - start > 1 && text[start] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  return i == text.size();
}

std::string_view RenderV4(const char* bytes, AddressTable::TextBuffer& buffer) {
  std::size_t n = 0;
  for (int part = 0; part < 4; ++part) {
    if (part != 0) buffer[n++] = '.';
    const unsigned value = static_cast<unsigned char>(bytes[part]);
    if (value >= 100) buffer[n++] = static_cast<char>('0' + value / 100);
    if (value >= 10) buffer[n++] = static_cast<char>('0' + value / 10 % 10);
    buffer[n++] = static_cast<char>('0' + value % 10);
  }
  return {buffer.data(), n};
}

}  // namespace

std::string_view AddressTable::Text(std::uint32_t handle, TextBuffer& buffer) const noexcept {
  const char* text = records.data() + handle + Head();
  if (Packed(handle)) return RenderV4(text, buffer);
  return {text, TextLength(handle)};
}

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
    if (bucket.handle == 0) return kAbsent;
    if (bucket.hash == hash) {
      const std::uint32_t handle = bucket.handle - 1;
      TextBuffer buffer;
      if (Text(handle, buffer) == text) return handle;
    }
  }
}

std::size_t AddressTable::BucketOf(std::uint32_t handle, std::uint32_t hash) const noexcept {
  for (std::size_t b = Home(hash);; b = Next(b)) {
    if (buckets[b].handle == handle + 1) return b;
  }
}

std::uint64_t AddressTable::Id(std::uint32_t handle) const noexcept {
  if (idBytes == 4) {
    std::uint32_t id;
    std::memcpy(&id, records.data() + handle + 2, sizeof id);
    return id;
  }
  std::uint64_t id;
  std::memcpy(&id, records.data() + handle + 2, sizeof id);
  return id;
}

AddressTable::Entry AddressTable::At(std::uint32_t handle) const noexcept {
  Entry e;
  const std::uint64_t id = Id(handle);
  switch (Form(handle)) {
    case kPairInStep:
      e.connect = id;
      e.accept = id + 1;
      break;
    case kConnectOnly: e.connect = id; break;
    case kAcceptOnly: e.accept = id; break;
    case kPairApart: {
      e.connect = id;
      const auto apart = apartAccepts.find(id);
      e.accept = apart != apartAccepts.end() ? apart->second : 0;
      break;
    }
  }
  e.mark = Mark(handle);
  return e;
}

void AddressTable::WriteIds(std::uint32_t handle, std::uint64_t connect, std::uint64_t accept) {
  IdForm form = kConnectOnly;
  std::uint64_t id = connect;
  if (connect != 0 && accept != 0) {
    form = accept == connect + 1 ? kPairInStep : kPairApart;
    // Inserted first: should it throw, the record keeps what it had.
    if (form == kPairApart) apartAccepts[connect] = accept;
  } else if (accept != 0) {
    form = kAcceptOnly;
    id = accept;
  }
  records[handle + 1] = static_cast<char>(Mark(handle) | (form << 6));
  if (idBytes == 4) {
    const auto shortId = static_cast<std::uint32_t>(id);
    std::memcpy(records.data() + handle + 2, &shortId, sizeof shortId);
  } else {
    std::memcpy(records.data() + handle + 2, &id, sizeof id);
  }
}

void AddressTable::SetIds(std::uint32_t handle, std::uint64_t connect, std::uint64_t accept) {
  const IdForm before = Form(handle);
  const std::uint64_t beforeId = Id(handle);
  WriteIds(handle, connect, accept);
  if (before == kPairApart && (Form(handle) != kPairApart || beforeId != connect)) apartAccepts.erase(beforeId);
}

std::uint32_t AddressTable::Insert(std::string_view text, std::uint32_t hash, const Entry& ids) {
  if (text.size() > kMaxTextLength) throw std::length_error("address text too long");
  if (count >= 0xFFFFFFFEu || records.size() + Head() + text.size() >= 0xFFFFFFFFu) {
    throw std::length_error("address table full");
  }
  // Grow at 7/8 full, to twice the size; Reserve grows earlier, and only as
  // far as it must, for a known list.
  if (8 * (count + 1) > 7 * buckets.size()) {
    Rehash(std::max(2 * buckets.size(), BucketCountFor(count + 1)));
  }
  const auto handle = static_cast<std::uint32_t>(records.size());
  std::uint8_t v4[4];
  const bool packed = PackV4(text, v4);
  records.resize(records.size() + Head() + (packed ? 4 : text.size()));
  records[handle] = static_cast<char>(packed ? kPackedV4 : text.size());
  records[handle + 1] = static_cast<char>(ids.mark & kMarkBits);  // and kConnectOnly
  if (packed) {
    std::memcpy(records.data() + handle + Head(), v4, 4);
  } else {
    std::memcpy(records.data() + handle + Head(), text.data(), text.size());
  }
  try {
    WriteIds(handle, ids.connect, ids.accept);
  } catch (...) {
    records.resize(handle);
    throw;
  }
  ++count;
  std::size_t b = Home(hash);
  while (buckets[b].handle != 0) b = Next(b);
  buckets[b] = {hash, handle + 1};
  if (logging) Log(text, '+');
  return handle;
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

void AddressTable::Erase(std::uint32_t handle, std::uint32_t hash) noexcept {
  // Backward-shift deletion: every entry of the run after the hole that may
  // live in it moves up, so a probe never stops early at a hole.
  std::size_t hole = BucketOf(handle, hash);
  for (std::size_t b = Next(hole); buckets[b].handle != 0; b = Next(b)) {
    const std::size_t home = Home(buckets[b].hash);
    // Moves when its home does not lie cyclically in (hole, b].
    const bool homeAfterHole = hole <= b ? (home > hole && home <= b) : (home > hole || home <= b);
    if (!homeAfterHole) {
      buckets[hole] = buckets[b];
      hole = b;
    }
  }
  buckets[hole] = {0, 0};

  if (logging) {
    TextBuffer buffer;
    Log(Text(handle, buffer), '-');
  }
  if (Form(handle) == kPairApart) apartAccepts.erase(Id(handle));
  records[handle] = static_cast<char>(Byte(handle) | kErased);
  garbage += Head() + TextLength(handle);
  --count;
}

void AddressTable::Reserve(std::size_t more, std::size_t textBytes) {
  // Exact on a first load; otherwise never less than the usual growth, so
  // that lists reserved for one after another do not copy the table each time.
  const std::size_t total = count + more;
  const std::size_t bytes = records.size() + textBytes + Head() * more;
  if (bytes > records.capacity()) records.reserve(std::max(bytes, records.capacity() + records.capacity() / 2));
  if (BucketCountFor(total) > buckets.size()) {
    Rehash(std::max(BucketCountFor(total), buckets.size() + buckets.size() / 2));
  }
}

void AddressTable::Rehash(std::size_t bucketCount) {
  std::vector<Bucket> old(bucketCount, Bucket{0, 0});
  old.swap(buckets);
  for (const Bucket& bucket : old) {
    if (bucket.handle == 0) continue;
    std::size_t b = Home(bucket.hash);
    while (buckets[b].handle != 0) b = Next(b);
    buckets[b] = bucket;
  }
}

void AddressTable::Compact() {
  if (garbage < 64 * 1024 || 2 * garbage < records.size()) return;
  // In bucket order: each bucket learns its record's new place as it is
  // copied, and no text is hashed again.
  std::vector<char> fresh;
  fresh.reserve(records.size() - garbage);
  for (Bucket& bucket : buckets) {
    if (bucket.handle == 0) continue;
    const std::uint32_t handle = bucket.handle - 1;
    const auto at = static_cast<std::uint32_t>(fresh.size());
    fresh.insert(fresh.end(), records.begin() + handle, records.begin() + handle + Head() + TextLength(handle));
    bucket.handle = at + 1;
  }
  records = std::move(fresh);
  garbage = 0;
}

void AddressTable::Clear() noexcept {
  // Gives the memory back: a closed engine holds nothing.
  std::vector<char>().swap(records);
  std::vector<Bucket>().swap(buckets);
  std::unordered_map<std::uint64_t, std::uint64_t>().swap(apartAccepts);
  count = 0;
  garbage = 0;
  logging = false;
  std::string().swap(changeLog);
}

}  // namespace tarnwall::filter_detail
