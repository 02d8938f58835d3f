// The filter engine's address table: address text -> the ids of its two
// filters, for up to a few million addresses.
//
// Texts are kept in their one-byte form (each byte one UTF-16 unit, see
// FilterEngine.h); only texts that parsed as addresses are ever stored, so
// they are short ASCII. Layout, chosen for a million entries at the fewest
// bytes each:
// - records: one block of bytes, appended to, each entry one record of a
//   head (its text's length and how its ids are kept, its mark and whether
//   it is erased), one 8-byte id and the text, with no padding. An entry is
//   named by where its record begins (its handle), which stays until the
//   next Compact; erased records stay as garbage until then.
// - texts: an IPv4 address written the one way it renders (four decimal
//   parts, no leading zero) is kept as its 4 bytes and rendered again when
//   asked for; any other text as its bytes. Either way the table is keyed by
//   the text itself.
// - ids: 4 bytes each where the backend's ids are told apart by their low
//   32 bits, else 8. The two filters of an address are nearly always added one right
//   after the other, and a backend that numbers its filters gives the
//   second the next id: such a pair keeps the first id alone. Any other pair
//   keeps its second id in a map beside the records (a backend whose ids
//   follow no order costs that map's entry, and nothing else changes).
// - buckets: open addressing with linear probing over (hash, handle) pairs,
//   at most 3/4 full after growing or Reserve, never more than 7/8, of any
//   count (Reserve takes no more than a list needs); erasing shifts the
//   following run back, so there are no tombstones. The hash lives only
//   here: 8 bytes a bucket.
// No allocation per entry: the two arrays grow geometrically, or once when
// Reserve is told the size of a list before it is added.
//
// Not thread-safe; one owner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwall::filter_detail {

class AddressTable {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
  // Longer texts are never addresses (platform::kLongestAddressText).
  static constexpr std::size_t kMaxTextLength = 126;
  // Room for a text the table renders (a dotted IPv4 address).
  using TextBuffer = std::array<char, 16>;
  // Marks are 0 to kMarks - 1.
  static constexpr std::uint8_t kMarks = 64;

  // An entry's ids and mark, as a value.
  struct Entry {
    std::uint64_t connect = 0;  // id of the outbound-connect filter, 0: none
    std::uint64_t accept = 0;   // id of the inbound-accept filter, 0: none
    std::uint8_t mark = 0;      // free for the owner (the engine marks listed texts)
  };

  static std::uint32_t Hash(std::string_view text) noexcept;

  // Ids of 32 bits (a backend's ShortIds) or whole ones; only while empty.
  // Whole until told.
  void SetShortIds(bool shortIds) noexcept {
    if (count == 0 && records.empty()) idBytes = shortIds ? 4 : 8;
  }
  bool ShortIds() const noexcept { return idBytes == 4; }

  std::size_t Size() const noexcept { return count; }
  // Handle of the entry of `text` (whose hash is `hash`), or kAbsent.
  std::uint32_t Find(std::string_view text, std::uint32_t hash) const noexcept;
  std::uint32_t Find(std::string_view text) const noexcept { return Find(text, Hash(text)); }
  // Adds an entry for `text`, which must be absent and at most kMaxTextLength
  // bytes; returns its handle. May move the records (views from Text() end;
  // handles stay).
  std::uint32_t Insert(std::string_view text, std::uint32_t hash, const Entry& ids);
  // Removes the entry of `handle`. Records do not move (views from Text()
  // and handles of other entries stay valid until the next Insert, for
  // views, or Compact).
  void Erase(std::uint32_t handle) noexcept {
    TextBuffer buffer;
    Erase(handle, Hash(Text(handle, buffer)));
  }
  // The same, given the hash of the entry's text.
  void Erase(std::uint32_t handle, std::uint32_t hash) noexcept;
  // Asks for the bucket where a probe for `hash` starts to be brought into
  // the cache, and returns at once. A hint only: it changes nothing, and a
  // table that grows before the probe merely loses the head start. In a
  // table of a million entries every probe starts with a cache miss; hinting
  // a few texts ahead lets those misses overlap.
  void Prefetch(std::uint32_t hash) const noexcept;

  Entry At(std::uint32_t handle) const noexcept;
  void SetIds(std::uint32_t handle, std::uint64_t connect, std::uint64_t accept);
  std::uint8_t Mark(std::uint32_t handle) const noexcept {
    return static_cast<std::uint8_t>(Byte(handle + 1) & kMarkBits);
  }
  void SetMark(std::uint32_t handle, std::uint8_t mark) noexcept {
    records[handle + 1] = static_cast<char>((Byte(handle + 1) & ~kMarkBits) | (mark & kMarkBits));
  }
  // The entry's text: a view of the record, or of `buffer` where the text
  // is rendered (valid while both are).
  std::string_view Text(std::uint32_t handle, TextBuffer& buffer) const noexcept;
  // each(handle) for every entry, in the order of the records. `each` may
  // Erase the entry it is given; an entry inserted meanwhile may or may not
  // be visited.
  template <typename Each>
  void ForEach(Each&& each) const {
    for (std::size_t at = 0; at < records.size(); at += Head() + TextLength(static_cast<std::uint32_t>(at))) {
      if ((Byte(at) & kErased) == 0) each(static_cast<std::uint32_t>(at));
    }
  }
  // The same, with the entry's text: each(handle, text), the text valid
  // until `each` returns.
  template <typename Each>
  void ForEachText(Each&& each) const {
    TextBuffer buffer;
    ForEach([&](std::uint32_t handle) { each(handle, Text(handle, buffer)); });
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

  // Room for `more` entries holding `textBytes` bytes of text more than now,
  // without growing in between.
  void Reserve(std::size_t more, std::size_t textBytes);
  // Drops the garbage of erased records when it is most of the block; every
  // handle changes.
  void Compact();
  void Clear() noexcept;

 private:
  struct Bucket {
    std::uint32_t hash;
    std::uint32_t handle;  // handle + 1; 0: empty
  };
  // A record: byte 0 the text's length and (top bit) erased, byte 1 the
  // mark and (top two bits) how the ids are kept, then the id (unaligned,
  // idBytes), then the text.
  std::size_t Head() const noexcept { return 2 + idBytes; }
  static constexpr std::uint8_t kLengthBits = 0x7F;
  static constexpr std::uint8_t kErased = 0x80;
  static constexpr std::uint8_t kMarkBits = 0x3F;
  enum IdForm : std::uint8_t {
    kPairInStep = 0,   // connect = id, accept = id + 1
    kConnectOnly = 1,  // connect = id (0: neither), accept none
    kAcceptOnly = 2,   // accept = id, connect none
    kPairApart = 3,    // connect = id, accept in `apartAccepts`
  };

  std::uint8_t Byte(std::size_t at) const noexcept { return static_cast<std::uint8_t>(records[at]); }
  // Byte 0's length of a record holding an IPv4 address as its 4 bytes.
  static constexpr std::uint8_t kPackedV4 = 0x7F;
  // Bytes the record's text takes.
  std::size_t TextLength(std::uint32_t handle) const noexcept {
    const std::size_t length = Byte(handle) & kLengthBits;
    return length == kPackedV4 ? 4 : length;
  }
  bool Packed(std::uint32_t handle) const noexcept { return (Byte(handle) & kLengthBits) == kPackedV4; }
  IdForm Form(std::uint32_t handle) const noexcept { return static_cast<IdForm>(Byte(handle + 1) >> 6); }
  std::uint64_t Id(std::uint32_t handle) const noexcept;
  void WriteIds(std::uint32_t handle, std::uint64_t connect, std::uint64_t accept);

  void Rehash(std::size_t bucketCount);
  // The bucket a probe starts at: the hash scaled to the bucket count
  // (its high bits pick the bucket), so any count works.
  std::size_t Home(std::uint32_t hash) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{hash} * buckets.size()) >> 32);
  }
  std::size_t Next(std::size_t bucket) const noexcept { return bucket + 1 == buckets.size() ? 0 : bucket + 1; }
  // The bucket holding entry `handle`, whose text hashes to `hash`.
  std::size_t BucketOf(std::uint32_t handle, std::uint32_t hash) const noexcept;

  std::vector<char> records;
  std::vector<Bucket> buckets;
  // The accept ids of pairs whose ids are not in step, by connect id.
  std::unordered_map<std::uint64_t, std::uint64_t> apartAccepts;
  std::size_t idBytes = 8;
  std::size_t count = 0;
  std::size_t garbage = 0;  // bytes of erased records in `records`
  void Log(std::string_view text, char sign);
  bool logging = false;
  std::size_t logLimit = 0;
  std::string changeLog;
};

}  // namespace tarnwall::filter_detail
