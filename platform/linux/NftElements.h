// Bookkeeping of the nftables backend: which filter id stands for which set
// element, and how many filters share each element. Kept compact (a few
// dozen bytes per filter) because the service holds millions of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarnwall::platform::nft {

// One set element: the set (0..3, see NftPacketFilter.cpp) and the address
// bytes in network order (the first 4 for IPv4 sets).
template <std::size_t N>
struct ElementKey {
  std::array<std::uint8_t, N> address{};
  std::uint8_t set = 0;
  friend bool operator==(const ElementKey&, const ElementKey&) = default;
};

template <std::size_t N>
std::size_t HashKey(const ElementKey<N>& key) {
  // FNV-1a over the bytes, then a final mix so that linear probing spreads.
  std::uint64_t h = 0xCBF29CE484222325ULL ^ key.set;
  for (std::uint8_t b : key.address) h = (h ^ b) * 0x100000001B3ULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

// Reference counts per element: open addressing with linear probing and
// backward-shift deletion (no tombstones), so the table never degrades.
template <std::size_t N>
class ElementCounts {
 public:
  // The count of `key`, 0 when absent.
  std::uint32_t Get(const ElementKey<N>& key) const {
    if (slots.empty()) return 0;
    for (std::size_t i = HashKey(key) & mask;; i = (i + 1) & mask) {
      if (slots[i].Refs() == 0) return 0;
      if (slots[i].Holds(key)) return slots[i].Refs();
    }
  }

  // Adds one reference; returns the new count.
  std::uint32_t Increment(const ElementKey<N>& key) {
    if ((used + 1) * 4 > slots.size() * 3) Grow();
    std::size_t i = HashKey(key) & mask;
    for (; slots[i].Refs() != 0; i = (i + 1) & mask) {
      if (slots[i].Holds(key)) return slots[i].AddRefs(1);
    }
    slots[i].address = key.address;
    slots[i].meta = std::uint32_t{key.set} << 30 | 1;
    ++used;
    return 1;
  }

  // Drops one reference of a present key; returns the new count.
  std::uint32_t Decrement(const ElementKey<N>& key) {
    std::size_t i = HashKey(key) & mask;
    while (!slots[i].Holds(key)) i = (i + 1) & mask;
    if (slots[i].AddRefs(-1) != 0) return slots[i].Refs();
    slots[i].meta = 0;
    --used;
    // Backward shift: move later members of the probe run into the hole.
    for (std::size_t hole = i, j = (i + 1) & mask; slots[j].Refs() != 0; j = (j + 1) & mask) {
      const std::size_t home = HashKey(slots[j].Key()) & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots[hole] = slots[j];
        slots[j].meta = 0;
        hole = j;
      }
    }
    return 0;
  }

  std::size_t size() const { return used; }
  std::size_t MemoryBytes() const { return slots.capacity() * sizeof(Slot); }
  void Clear() {
    slots.clear();
    slots.shrink_to_fit();
    used = 0;
    mask = 0;
  }

 private:
  // Packed: the set in the top two bits of `meta`, the count below (0: an
  // empty slot); 8 bytes for IPv4, 20 for IPv6.
  struct Slot {
    std::array<std::uint8_t, N> address{};
    std::uint32_t meta = 0;

    std::uint32_t Refs() const { return meta & 0x3FFFFFFF; }
    std::uint32_t AddRefs(int delta) {
      meta = (meta & 0xC0000000) | ((Refs() + static_cast<std::uint32_t>(delta)) & 0x3FFFFFFF);
      return Refs();
    }
    ElementKey<N> Key() const { return {address, static_cast<std::uint8_t>(meta >> 30)}; }
    bool Holds(const ElementKey<N>& key) const {
      return Refs() != 0 && (meta >> 30) == key.set && address == key.address;
    }
  };

  void Grow() {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    mask = slots.size() - 1;
    for (const Slot& s : old) {
      if (s.Refs() == 0) continue;
      std::size_t i = HashKey(s.Key()) & mask;
      while (slots[i].Refs() != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
  }

  std::vector<Slot> slots;
  std::size_t used = 0;
  std::size_t mask = 0;
};

// Filter ids of one family: a slot per filter, reused after the filter is
// gone, with a generation so that an old id never names a new filter.
// id = generation << 32 | family << 31 | (index + 1).
template <std::size_t N>
class FilterSlots {
 public:
  // Packed: set (2 bits), live (1 bit) and generation (29 bits) in `meta`;
  // 8 bytes for IPv4, 20 for IPv6.
  struct Slot {
    std::array<std::uint8_t, N> address{};
    std::uint32_t meta = 0;

    ElementKey<N> Key() const { return {address, static_cast<std::uint8_t>(meta >> 30)}; }
    bool Live() const { return (meta & kLive) != 0; }
    void SetLive(bool live) { meta = live ? (meta | kLive) : (meta & ~kLive); }
    std::uint32_t Generation() const { return meta & kGeneration; }
  };

  explicit FilterSlots(std::uint64_t familyBit) : familyBit(familyBit) {}

  std::uint64_t Allocate(const ElementKey<N>& key, std::uint32_t& index) {
    if (!freeList.empty()) {
      index = freeList.back();
      freeList.pop_back();
    } else {
      index = static_cast<std::uint32_t>(slots.size());
      slots.push_back({});
    }
    Slot& slot = slots[index];
    slot.address = key.address;
    slot.meta = std::uint32_t{key.set} << 30 | kLive | slot.Generation();
    return (std::uint64_t{slot.Generation()} << 32) | familyBit | (std::uint64_t{index} + 1);
  }

  // The live slot named by `id`, or null.
  Slot* Find(std::uint64_t id) {
    const std::uint64_t low = id & 0x7FFFFFFFULL;
    if (low == 0 || (id & (1ULL << 31)) != familyBit) return nullptr;
    const std::size_t index = low - 1;
    if (index >= slots.size()) return nullptr;
    Slot& slot = slots[index];
    if (!slot.Live() || slot.Generation() != (id >> 32)) return nullptr;
    return &slot;
  }

  std::uint32_t IndexOf(const Slot& slot) const { return static_cast<std::uint32_t>(&slot - slots.data()); }
  Slot& At(std::uint32_t index) { return slots[index]; }

  // Gives the slot back for reuse under a new generation.
  void Release(std::uint32_t index) {
    Slot& slot = slots[index];
    slot.meta = (slot.meta & 0xC0000000) | ((slot.Generation() + 1) & kGeneration);
    freeList.push_back(index);
  }

  std::size_t MemoryBytes() const {
    return slots.capacity() * sizeof(Slot) + freeList.capacity() * sizeof(std::uint32_t);
  }
  void Clear() {
    slots.clear();
    slots.shrink_to_fit();
    freeList.clear();
    freeList.shrink_to_fit();
  }

 private:
  static constexpr std::uint32_t kLive = 1U << 29;
  static constexpr std::uint32_t kGeneration = kLive - 1;

  std::uint64_t familyBit;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> freeList;
};

}  // namespace tarnwall::platform::nft
