// The nftables backend's bookkeeping, checked against a plain model.
#include "platform/linux/nftables/NftElements.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tarnwall::platform::nft {
namespace {

Address<4> V4(std::uint32_t value) {
  return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

TEST(NftElementCounts, ReportsFirstAndLastHolderLikeAModelThroughGrowthAndDeletion) {
  // Few distinct keys over many operations: long probe runs, many deletions
  // in their middle (the backward shift, also across the table's end),
  // several growths; from the grown default and from a reserved table whose
  // slot count is no power of two.
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{3001}}) {
    SCOPED_TRACE(reserved);
    ElementCounts<4> counts;
    counts.Reserve(reserved);
    std::map<std::uint32_t, std::uint32_t> model;
    std::mt19937 random(7);
    for (int step = 0; step < 200000; ++step) {
      const std::uint32_t value = random() % 5000;
      auto& expected = model[value];
      if (expected > 0 && random() % 2 == 0) {
        ASSERT_EQ(counts.Release(V4(value)), --expected == 0) << step;
      } else {
        ASSERT_EQ(counts.Hold(V4(value)), expected++ == 0) << step;
      }
    }
    std::size_t present = 0;
    for (const auto& [value, refs] : model) {
      ASSERT_EQ(counts.Holders(V4(value)), refs) << value;
      present += refs > 0 ? 1 : 0;
    }
    EXPECT_EQ(counts.size(), present);
    // Emptied again, every slot is free.
    for (auto& [value, refs] : model) {
      for (; refs > 0; --refs) counts.Release(V4(value));
    }
    EXPECT_EQ(counts.size(), 0u);
    EXPECT_EQ(counts.Holders(V4(1)), 0u);
  }
}

TEST(NftElementCounts, AReservedTableHoldsItsListWithoutGrowing) {
  // Both filters of every address hold its element; the second holder of
  // the last one must not grow a table reserved for exactly that many.
  for (const std::size_t n : {std::size_t{1000}, std::size_t{3000}, std::size_t{100000}}) {
    ElementCounts<4> counts;
    counts.Reserve(n);
    const std::size_t reservedBytes = counts.MemoryBytes();
    EXPECT_LT(reservedBytes, 2 * n * 8) << n;  // not rounded up to a power of two twice over
    for (std::uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(counts.Hold(V4(i)));
      ASSERT_FALSE(counts.Hold(V4(i)));
    }
    EXPECT_EQ(counts.MemoryBytes(), reservedBytes) << n;
    EXPECT_EQ(counts.size(), n);
  }
}

TEST(NftElementCounts, FiltersOfBothLayersAndSpellingsShareAnElement) {
  ElementCounts<16> counts;
  const Address<16> a{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Address<16> other = a;
  other[15] = 2;
  // 2001:db8::1 on both layers, and 2001:DB8::1 on one.
  EXPECT_TRUE(counts.Hold(a));
  EXPECT_FALSE(counts.Hold(a));
  EXPECT_FALSE(counts.Hold(a));
  EXPECT_EQ(counts.Holders(other), 0u);
  EXPECT_FALSE(counts.Release(a));
  EXPECT_FALSE(counts.Release(a));
  EXPECT_EQ(counts.Holders(a), 1u) << "one filter still holds the element";
  EXPECT_FALSE(counts.Release(other)) << "an address nobody holds is left alone";
  EXPECT_TRUE(counts.Release(a));
  EXPECT_EQ(counts.Holders(a), 0u);
  EXPECT_EQ(counts.size(), 0u);
}

TEST(NftElementCounts, HoldersPastTheSlotsCountAreCountedBesideIt) {
  // More holders than the slot's 16-bit count takes: thousands of spellings
  // of one address, two filters each.
  ElementCounts<16> counts;
  const Address<16> a{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  constexpr std::uint32_t kHolders = 70'000;
  EXPECT_TRUE(counts.Hold(a));
  for (std::uint32_t i = 1; i < kHolders; ++i) EXPECT_FALSE(counts.Hold(a));
  EXPECT_EQ(counts.Holders(a), kHolders);
  for (std::uint32_t i = 1; i < kHolders; ++i) ASSERT_FALSE(counts.Release(a)) << i;
  EXPECT_EQ(counts.Holders(a), 1u);
  EXPECT_TRUE(counts.Release(a));
  EXPECT_EQ(counts.size(), 0u);
}

TEST(NftFilterSlots, IdsAreNonZeroAndStaleIdsNameNothing) {
  FilterSlots<4> v4(0);
  FilterSlots<16> v6(1ULL << 31);
  std::uint32_t index = 0, found = 0;
  const Address<4> key{192, 0, 2, 1};
  const std::uint64_t first = v4.Allocate(key, index);
  EXPECT_NE(first, 0u);
  ASSERT_TRUE(v4.Find(first, found));
  EXPECT_EQ(found, index);
  EXPECT_EQ(v4.At(found).address, key);
  EXPECT_FALSE(v6.Find(first, found)) << "an IPv4 id is no IPv6 filter";
  EXPECT_FALSE(v4.Find(0, found));

  v4.Release(index);
  EXPECT_FALSE(v4.Find(first, found));
  const std::uint64_t second = v4.Allocate(key, index);  // the same slot, reused
  EXPECT_NE(second, first);
  EXPECT_FALSE(v4.Find(first, found));
  EXPECT_TRUE(v4.Find(second, found));
  // The low 32 bits of a live filter's id give the whole id back, in the
  // slot's new generation too.
  EXPECT_NE(second >> 32, 0u);
  EXPECT_EQ(v4.IdOfLow(static_cast<std::uint32_t>(second)), second);
  EXPECT_FALSE(v4.Find(v4.IdOfLow(0), found));

  const std::uint64_t six = v6.Allocate(Address<16>{0xfd}, index);
  EXPECT_TRUE(v6.Find(six, found));
  EXPECT_FALSE(v4.Find(six, found));
  EXPECT_EQ(v6.IdOfLow(static_cast<std::uint32_t>(six)), six);
}

TEST(NftFilterSlots, APairSharesASlotAndEachHalfLivesAndDiesOnItsOwn) {
  FilterSlots<4> v4(0);
  const Address<4> a{192, 0, 2, 1}, b{192, 0, 2, 2};
  std::uint32_t i0 = 0, i1 = 0, ib = 0, found = 0;
  const std::uint64_t connect = v4.Allocate(a, i0);
  const std::uint64_t accept = v4.Allocate(a, i1);
  EXPECT_EQ(i0 / 2, i1 / 2) << "the second filter of the address takes the other half";
  EXPECT_NE(connect, accept);
  const std::uint64_t other = v4.Allocate(b, ib);
  EXPECT_NE(ib / 2, i0 / 2);
  EXPECT_EQ(v4.At(ib).address, b);

  // Deleted and kept until the commit: an abort brings it back.
  v4.At(i0).SetLive(false);
  EXPECT_FALSE(v4.Find(connect, found));
  v4.At(i0).SetLive(true);
  EXPECT_TRUE(v4.Find(connect, found));

  // One half released: the other lives on, and the freed half is not
  // handed out again while it does.
  v4.Release(i0);
  EXPECT_FALSE(v4.Find(connect, found));
  EXPECT_TRUE(v4.Find(accept, found));
  std::uint32_t again = 0;
  const std::uint64_t next = v4.Allocate(a, again);
  EXPECT_NE(again / 2, i0 / 2);
  EXPECT_NE(next, connect);
  // Both halves released: the slot comes back under a new generation.
  v4.Release(i1);
  EXPECT_FALSE(v4.Find(accept, found));
  std::uint32_t reused = 0;
  const std::uint64_t fresh = v4.Allocate(b, reused);
  EXPECT_EQ(reused / 2, i0 / 2);
  EXPECT_NE(fresh, connect);
  EXPECT_FALSE(v4.Find(connect, found));
  EXPECT_TRUE(v4.Find(other, found)) << "ids of other slots are untouched";

  // A half left unused (no second add of that address came next) stays so.
  std::uint32_t lone = 0, after = 0;
  v4.Allocate(Address<4>{198, 51, 100, 1}, lone);
  v4.Allocate(Address<4>{198, 51, 100, 2}, after);
  std::uint32_t late = 0;
  v4.Allocate(Address<4>{198, 51, 100, 1}, late);
  EXPECT_NE(late / 2, lone / 2);
}

}  // namespace
}  // namespace tarnwall::platform::nft
