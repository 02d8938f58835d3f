// The filter engine's address table: address text -> the ids of its two
// filters, for up to a few million addresses.
//
// Texts are kept in their one-byte form (each byte one UTF-16 unit, see
// FilterEngine.h); only texts that parsed as addresses are ever stored, so
// they are short ASCII. Layout, chosen for a million entries:
// - entries: one dense array of 24-byte records (ids, where the text lies, a
//   mark); an entry's index changes when another is erased (the last entry
//   moves into the gap);
// - texts: one block of bytes, appended to; erased texts stay as garbage
//   until Compact;
// - buckets: open addressing with linear probing over (hash, entry index)
//   pairs, at most 3/4 full after growing or Reserve, never more than 7/8,
//   of any count (Reserve takes no more than a list needs);
//   erasing shifts the following run back, so there are no tombstones. The
//   hash lives only here: 8 bytes a bucket.
// No allocation per entry: the three arrays grow geometrically, or once when
// Reserve is told the size of a list before it is added.
//
// Not thread-safe; one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwall::filter_detail {

class AddressTable {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
  // Longer texts are never addresses (the longest IPv6 text is 45 bytes).
  static constexpr std::size_t kMaxTextLength = 0xFF;

  struct Entry {
    std::uint64_t connect = 0;  // id of the outbound-connect filter, 0: none
    std::uint64_t accept = 0;   // id of the inbound-accept filter, 0: none
    std::uint32_t textOffset = 0;
    std::uint8_t textLength = 0;
    std::uint8_t mark = 0;  // free for the owner (the engine marks listed texts)
  };

  static std::uint32_t Hash(std::string_view text) noexcept;

  std::size_t Size() const noexcept { return entries.size(); }
  // Index of the entry of `text` (whose hash is `hash`), or kAbsent.
  std::uint32_t Find(std::string_view text, std::uint32_t hash) const noexcept;
  std::uint32_t Find(std::string_view text) const noexcept { return Find(text, Hash(text)); }
  // Adds an entry for `text`, which must be absent and at most kMaxTextLength
  // bytes; returns its index. May move the texts (views from Text() end).
  std::uint32_t Insert(std::string_view text, std::uint32_t hash, const Entry& ids);
  // Removes the entry at `index`; the last entry takes its index. Texts do not
  // move (views from Text() stay valid until the next Insert or Compact).
  void Erase(std::uint32_t index) noexcept { Erase(index, Hash(Text(index))); }
  // The same, given the hash of the entry's text.
  void Erase(std::uint32_t index, std::uint32_t hash) noexcept;
  // Asks for the bucket where a probe for `hash` starts to be brought into
  // the cache, and returns at once. A hint only: it changes nothing, and a
  // table that grows before the probe merely loses the head start. In a
  // table of a million entries every probe starts with a cache miss; hinting
  // a few texts ahead lets those misses overlap.
  void Prefetch(std::uint32_t hash) const noexcept;

  Entry& At(std::uint32_t index) noexcept { return entries[index]; }
  const Entry& At(std::uint32_t index) const noexcept { return entries[index]; }
  std::string_view Text(std::uint32_t index) const noexcept;
  std::string_view TextAt(std::uint32_t offset, std::uint8_t length) const noexcept {
    return {texts.data() + offset, length};
  }

  // The change log: once started, every Insert appends its text and '+', every
  // Erase its text and '-', in call order (an undo is logged as the changes
  // that undo it), so that a copy of the texts kept elsewhere follows by
  // replaying it. Past `maxBytes`, and at Clear, the log stops and is
  // dropped: the copy must then be made whole again.
  void StartChangeLog(std::size_t maxBytes);
  // Appends the log since the start or the last take to `out` and goes on
  // logging; false (nothing appended) when it was never started or stopped.
  bool TakeChangeLog(std::string& out);

  // Room for `count` entries holding `textBytes` bytes of text more than now,
  // without growing in between.
  void Reserve(std::size_t count, std::size_t textBytes);
  // Drops the garbage of erased texts when it is most of the block.
  void Compact();
  void Clear() noexcept;

 private:
  struct Bucket {
    std::uint32_t hash;
    std::uint32_t index;  // entry index + 1; 0: empty
  };

  void Rehash(std::size_t bucketCount);
  // The bucket a probe starts at: the hash scaled to the bucket count
  // (its high bits pick the bucket), so any count works.
  std::size_t Home(std::uint32_t hash) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{hash} * buckets.size()) >> 32);
  }
  std::size_t Next(std::size_t bucket) const noexcept { return bucket + 1 == buckets.size() ? 0 : bucket + 1; }
  // The bucket holding entry `index`, whose text hashes to `hash`.
  std::size_t BucketOf(std::uint32_t index, std::uint32_t hash) const noexcept;

  std::vector<Entry> entries;
  std::vector<char> texts;
  std::vector<Bucket> buckets;
  std::size_t garbage = 0;  // bytes of erased texts in `texts`
  void Log(std::string_view text, char sign);
  bool logging = false;
  std::size_t logLimit = 0;
  std::string changeLog;
};

}  // namespace tarnwall::filter_detail
