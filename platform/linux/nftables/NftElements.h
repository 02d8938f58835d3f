// Bookkeeping of the nftables backend: which filter id stands for which
// address, and how many filters hold each address's element. Kept compact
// (a few dozen bytes per address) because the service holds millions.
//
// Both layers of a family (outbound connect, inbound accept) use the
// family's one set, so the filters of both layers hold the same element:
// the element is in the set while any filter of either layer holds it.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

namespace tarnwall::platform::nft {

// An address of one family in network order: 4 bytes or 16.
template <std::size_t N>
using Address = std::array<std::uint8_t, N>;

// Equality of two addresses as word compares (std::array's calls memcmp,
// which is no inline compare for these sizes).
template <std::size_t N>
inline bool SameAddress(const Address<N>& a, const Address<N>& b) {
  if constexpr (N == 4) {
    std::uint32_t x, y;
    std::memcpy(&x, a.data(), 4);
    std::memcpy(&y, b.data(), 4);
    return x == y;
  } else {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a.data(), 16);
    std::memcpy(y, b.data(), 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
}

// The tables below are read at random, one cache miss per look-up; on 4 KiB
// pages a table of a million addresses also spans thousands of pages, more
// than the TLB holds, so each miss walks the page tables as well. Blocks of
// 2 MiB and more are therefore aligned to 2 MiB and offered to the kernel
// for huge pages (MADV_HUGEPAGE). Where the system declines, nothing changes
// but the speed.
template <typename T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    // Whole huge pages, so that the block's last one is not shared.
    const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* block = ::operator new (rounded, std::align_val_t{kHugePage});
    ::madvise(block, rounded, MADV_HUGEPAGE);
    return static_cast<T*>(block);
  }
  // The sized forms tell a counting allocator (the benchmark's) the size;
  // clang offers them only when sized deallocation is switched on.
  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
#if defined(__cpp_sized_deallocation)
    if (bytes < kHugePage) {
      ::operator delete(block, bytes);
    } else {
      ::operator delete (block, (bytes + kHugePage - 1) & ~(kHugePage - 1), std::align_val_t{kHugePage});
    }
#else
    if (bytes < kHugePage) {
      ::operator delete(block);
    } else {
      ::operator delete (block, std::align_val_t{kHugePage});
    }
#endif
  }
  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

// Reference counts per element: open addressing with linear probing and
// backward-shift deletion (no tombstones), so the table never degrades.
// The hash is seeded per table: the addresses come from outside, and a list
// crafted to share probe runs would otherwise make every change linear.
template <std::size_t N>
class ElementCounts {
 public:
  ElementCounts() : seed(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)) {}

  // The address's hash, for the calls below that take it; working it out
  // ahead and handing it to Prefetch lets the look-ups of successive
  // addresses overlap their cache misses instead of waiting for each.
  std::size_t HashOf(const Address<N>& address) const { return Hash(address); }
  // Hints the slot a probe for `hash` starts at into the cache.
  void Prefetch(std::size_t hash) const noexcept {
    if (!slots.empty()) __builtin_prefetch(&slots[Home(hash)]);
  }

  // Room for `count` elements without growing (a large list is coming):
  // as many slots as keep them 3/4 full at most, not the next power of two.
  void Reserve(std::size_t count) {
    if (count * 4 > slots.size() * 3) Rebuild(std::max(slots.size() + slots.size() / 2, (count * 4 + 2) / 3));
  }

  // Adds one holder; true when it is the first (the element enters the set).
  bool Hold(const Address<N>& address) { return Hold(address, Hash(address)); }
  bool Hold(const Address<N>& address, std::size_t hash) {
    std::size_t i = 0;
    if (!slots.empty()) {
      for (i = Home(hash); slots[i].refs != 0; i = Next(i)) {
        if (SameAddress(slots[i].address, address)) {
          if (slots[i].refs == kManyRefs)
            ++extraRefs[address];
          else
            ++slots[i].refs;
          return false;
        }
      }
    }
    // Only a new element can fill the table: a table reserved for a list
    // stays as it is while the second filter of each address holds it.
    if ((used + 1) * 4 > slots.size() * 3) {
      Rebuild(slots.empty() ? 1024 : 2 * slots.size());
      for (i = Home(hash); slots[i].refs != 0; i = Next(i)) {
      }
    }
    slots[i].address = address;
    slots[i].refs = 1;
    ++used;
    return true;
  }

  // Drops one holder of a held address; true when it was the last (the
  // element leaves the set). An address without holders is left alone.
  bool Release(const Address<N>& address) { return Release(address, Hash(address)); }
  bool Release(const Address<N>& address, std::size_t hash) {
    if (slots.empty()) return false;
    std::size_t i = Home(hash);
    for (; !SameAddress(slots[i].address, address); i = Next(i)) {
      if (slots[i].refs == 0) return false;
    }
    if (slots[i].refs == 0) return false;
    if (slots[i].refs == kManyRefs) {
      const auto extra = extraRefs.find(address);
      if (extra != extraRefs.end()) {
        if (--extra->second == 0) extraRefs.erase(extra);
        return false;
      }
    }
    if (--slots[i].refs != 0) return false;
    --used;
    // Backward shift: move later members of the probe run into the hole.
    for (std::size_t hole = i, j = Next(i); slots[j].refs != 0; j = Next(j)) {
      const std::size_t home = Home(Hash(slots[j].address));
      if (Distance(home, j) >= Distance(hole, j)) {
        slots[hole] = slots[j];
        slots[j].refs = 0;
        hole = j;
      }
    }
    return true;
  }

  // The number of holders of `address`, 0 when it has none.
  std::uint32_t Holders(const Address<N>& address) const {
    if (slots.empty()) return 0;
    for (std::size_t i = Home(Hash(address)); slots[i].refs != 0; i = Next(i)) {
      if (SameAddress(slots[i].address, address)) {
        const auto extra = slots[i].refs == kManyRefs ? extraRefs.find(address) : extraRefs.end();
        return slots[i].refs + (extra != extraRefs.end() ? extra->second : 0);
      }
    }
    return 0;
  }

  // Every element with at least one holder, in no particular order.
  template <typename Each>
  void ForEach(Each&& each) const {
    ForEachIn(0, slots.size(), each);
  }
  // The same for the slots [from, to) of the table (SlotCount in all; a
  // table that grows meanwhile puts its elements in other slots).
  template <typename Each>
  void ForEachIn(std::size_t from, std::size_t to, Each&& each) const {
    for (std::size_t i = from; i < std::min(to, slots.size()); ++i) {
      if (slots[i].refs != 0) each(slots[i].address);
    }
  }
  std::size_t SlotCount() const { return slots.size(); }

  // Elements with at least one holder.
  std::size_t size() const { return used; }
  std::size_t MemoryBytes() const { return slots.capacity() * sizeof(Slot); }
  void Clear() {
    slots.clear();
    slots.shrink_to_fit();
    used = 0;
    extraRefs.clear();
  }

 private:
  // 6 bytes for IPv4, 18 for IPv6; refs 0 marks an empty slot. Holders past
  // kManyRefs (thousands of spellings of one address) are counted in
  // extraRefs, which is empty for any list in practice.
  struct Slot {
    Address<N> address{};
    std::uint16_t refs = 0;
  };
  static constexpr std::uint16_t kManyRefs = 0xFFFF;
  struct AddressHash {
    std::size_t operator()(const Address<N>& a) const noexcept {
      std::size_t h = 0;
      for (const std::uint8_t b : a) h = h * 131 + b;
      return h;
    }
  };

  std::size_t Hash(const Address<N>& address) const {
    // The address as 64-bit words, each through a finaliser that mixes every
    // bit into the high ones that pick the slot.
    const auto mix = [](std::uint64_t h) {
      h ^= h >> 33;
      h *= 0xFF51AFD7ED558CCDULL;
      h ^= h >> 33;
      h *= 0xC4CEB9FE1A85EC53ULL;
      return h ^ (h >> 33);
    };
    if constexpr (N == 4) {
      std::uint32_t v;
      std::memcpy(&v, address.data(), 4);
      return static_cast<std::size_t>(mix(v ^ seed));
    } else {
      std::uint64_t high, low;
      std::memcpy(&high, address.data(), 8);
      std::memcpy(&low, address.data() + 8, 8);
      return static_cast<std::size_t>(mix(mix(high ^ seed) ^ low));
    }
  }

  // The slot a probe for `hash` starts at: the hash scaled to the slot
  // count (its high 32 bits pick the slot), so any count works. Counts
  // stay far below 2^32.
  std::size_t Home(std::size_t hash) const noexcept {
    return static_cast<std::size_t>(((std::uint64_t{hash} >> 32) * slots.size()) >> 32);
  }
  std::size_t Next(std::size_t i) const noexcept { return i + 1 == slots.size() ? 0 : i + 1; }
  // Steps from `from` forward to `to`, around the end.
  std::size_t Distance(std::size_t from, std::size_t to) const noexcept {
    return to >= from ? to - from : to + slots.size() - from;
  }

  void Rebuild(std::size_t count) {
    Slots old = std::move(slots);
    slots.assign(count, Slot{});
    for (const Slot& s : old) {
      if (s.refs == 0) continue;
      std::size_t i = Home(Hash(s.address));
      while (slots[i].refs != 0) i = Next(i);
      slots[i] = s;
    }
  }

  using Slots = std::vector<Slot, LargePageAllocator<Slot>>;
  std::uint64_t seed;
  Slots slots;
  std::size_t used = 0;
  std::unordered_map<Address<N>, std::uint32_t, AddressHash> extraRefs;
};

// Filter ids of one family. A slot holds the address of up to two filters:
// the engine adds an address's two filters (one per layer) one right after
// the other, and the second add of the same address takes the other half of
// the slot the first one opened, so a pair costs one address, not two. Any
// other add opens a slot of its own; a half left unused then stays unused
// until the whole slot is free again. Freed slots are reused under a new
// generation, so an id once deleted names nothing again.
// id = generation << 32 | family << 31 | (index + 1), index = slot * 2 + half.
// Which layer a filter is on is not kept: both layers hold the same element.
template <std::size_t N>
class FilterSlots {
 private:
  // A half is free, live, or deleted and kept until the commit (an abort
  // brings it back). 8 bytes for IPv4, 20 for IPv6.
  enum : std::uint32_t { kFree = 0, kLive = 1, kDeleted = 2 };
  struct Slot {
    Address<N> address{};
    std::uint32_t meta = 0;  // generation << 4 | state of half 1 << 2 | state of half 0

    std::uint32_t State(unsigned half) const { return (meta >> (2 * half)) & 3; }
    void SetState(unsigned half, std::uint32_t state) { meta = (meta & ~(3U << (2 * half))) | (state << (2 * half)); }
    std::uint32_t Generation() const { return meta >> 4; }
  };

 public:
  // One filter: its address, and whether it is live.
  class Filter {
   public:
    Filter(Slot& slot, unsigned half) : address(slot.address), slot(&slot), half(half) {}
    const Address<N>& address;
    bool Live() const { return slot->State(half) == kLive; }
    // Not live: deleted, kept until Release or SetLive(true).
    void SetLive(bool live) { slot->SetState(half, live ? kLive : kDeleted); }

   private:
    Slot* slot;
    unsigned half;
  };

  explicit FilterSlots(std::uint64_t familyBit) : familyBit(familyBit) {}

  std::uint64_t Allocate(const Address<N>& address, std::uint32_t& index) {
    if (open != kNone) {
      Slot& slot = slots[open];
      const std::uint32_t pairedIndex = 2 * open + 1;
      open = kNone;
      if (slot.State(0) == kLive && slot.State(1) == kFree && SameAddress(slot.address, address)) {
        slot.SetState(1, kLive);
        index = pairedIndex;
        return IdAt(index);
      }
    }
    std::uint32_t at;
    if (!freeList.empty()) {
      at = freeList.back();
      freeList.pop_back();
    } else {
      at = static_cast<std::uint32_t>(slots.size());
      slots.push_back({});
    }
    Slot& slot = slots[at];
    slot.address = address;
    slot.SetState(0, kLive);
    open = at;
    index = 2 * at;
    return IdAt(index);
  }

  // Room for `filters` more live filters, added in pairs, without growing.
  void Reserve(std::size_t filters) {
    const std::size_t used = slots.size() - freeList.size();
    if (used + (filters + 1) / 2 > slots.capacity()) slots.reserve(used + (filters + 1) / 2);
  }

  // The index of the live filter named by `id`; false when there is none.
  bool Find(std::uint64_t id, std::uint32_t& index) const {
    const std::uint64_t low = id & 0x7FFFFFFFULL;
    if (low == 0 || (id & (1ULL << 31)) != familyBit) return false;
    const std::size_t at = (low - 1) >> 1;
    if (at >= slots.size()) return false;
    const Slot& slot = slots[at];
    if (slot.State((low - 1) & 1) != kLive || slot.Generation() != (id >> 32)) return false;
    index = static_cast<std::uint32_t>(low - 1);
    return true;
  }

  Filter At(std::uint32_t index) { return Filter(slots[index >> 1], index & 1); }
  // Filter indices made so far, live or free; an index below it names one.
  std::uint32_t SlotCount() const { return static_cast<std::uint32_t>(2 * slots.size()); }
  // The id of the filter whose id's low 31 bits are `low` as the slot's
  // generation is now (named by no live filter when its slot is free).
  std::uint64_t IdOfLow(std::uint32_t low) const {
    const std::uint32_t at = ((low & 0x7FFFFFFFu) - 1) >> 1;
    if ((low & 0x7FFFFFFFu) == 0 || at >= slots.size()) return std::uint64_t{low};
    return (std::uint64_t{slots[at].Generation()} << 32) | familyBit | (low & 0x7FFFFFFFu);
  }
  // The id of the filter at `index`.
  std::uint64_t IdAt(std::uint32_t index) const {
    return (std::uint64_t{slots[index >> 1].Generation()} << 32) | familyBit | (std::uint64_t{index} + 1);
  }

  // Gives the filter's half back; the slot is reused, under a new
  // generation, once both halves are free.
  void Release(std::uint32_t index) {
    const std::uint32_t at = index >> 1;
    Slot& slot = slots[at];
    slot.SetState(index & 1, kFree);
    if (open == at) open = kNone;
    if (slot.State(0) == kFree && slot.State(1) == kFree) {
      slot.meta = ((slot.Generation() + 1) & kGenerationMask) << 4;
      freeList.push_back(at);
    }
  }

  std::size_t MemoryBytes() const {
    return slots.capacity() * sizeof(Slot) + freeList.capacity() * sizeof(std::uint32_t);
  }
  void Clear() {
    slots.clear();
    slots.shrink_to_fit();
    freeList.clear();
    freeList.shrink_to_fit();
    open = kNone;
  }

 private:
  static constexpr std::uint32_t kGenerationMask = (1U << 28) - 1;
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  std::uint64_t familyBit;
  std::vector<Slot, LargePageAllocator<Slot>> slots;
  std::vector<std::uint32_t> freeList;
  std::uint32_t open = kNone;  // the slot whose second half the next add of its address takes
};

}  // namespace tarnwall::platform::nft
