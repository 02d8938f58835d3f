// The nftables backend's bookkeeping, checked against a plain model.
#include "platform/linux/NftElements.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

namespace tarnwall::platform::nft {
namespace {

// These tests pin how element reference counts and filter ids behave. The first drives
// ElementCounts and a std::map with the same random operations, comparing the returned count at
// each step and then Get and size() at the end. The second follows one element up to two
// references and back to none. The third follows ids from FilterSlots through allocation, release
// and reuse, keeping a v4 and a v6 table side by side.
TEST(NftElementCounts, MatchesAModelThroughGrowthAndDeletion) {
  // Few distinct keys over many operations: long probe runs, many deletions
  // in their middle (the backward shift), several growths.
  ElementCounts<4> counts;
  std::map<std::tuple<std::uint8_t, std::uint32_t>, std::uint32_t> model;
  // The standard fixes the output of mt19937 for a given seed, so a failing step comes back on the
  // next run.
  std::mt19937 random(7);
  for (int step = 0; step < 200000; ++step) {
    const std::uint32_t value = random() % 5000;
    // Most significant byte first: 4999 is 0x1387 and becomes {0, 0, 0x13, 0x87}. The loop after
    // the run must build its keys the same way to find them again.
    ElementKey<4> key{{std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                       std::uint8_t(value)},
                      std::uint8_t(random() % 4)};
    auto& expected = model[{key.set, value}];
    // Decrement runs only on a key the model holds at one or more, so the first operation on a key
    // is an Increment.
    if (expected > 0 && random() % 2 == 0) {
      ASSERT_EQ(counts.Decrement(key), --expected);
    } else {
      ASSERT_EQ(counts.Increment(key), ++expected);
    }
  }
  std::size_t present = 0;
  // Keys that fell back to zero stay in the model, so this also checks that Get answers 0 for
  // deleted elements; size() must leave them out.
  for (const auto& [k, refs] : model) {
    const auto& [set, value] = k;
    ElementKey<4> key{{std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                       std::uint8_t(value)},
                      set};
    ASSERT_EQ(counts.Get(key), refs);
    present += refs > 0 ? 1 : 0;
  }
  EXPECT_EQ(counts.size(), present);
}

TEST(NftElementCounts, SetsAreSeparateAndSpellingsShareAnElement) {
  ElementCounts<16> counts;
  ElementKey<16> a{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2};
  ElementKey<16> other = a;
  other.set = 3;
  EXPECT_EQ(counts.Increment(a), 1u);
  EXPECT_EQ(counts.Increment(a), 2u);  // 2001:db8::1 and 2001:DB8::1
  EXPECT_EQ(counts.Get(other), 0u);
  EXPECT_EQ(counts.Decrement(a), 1u);
  EXPECT_EQ(counts.Decrement(a), 0u);
  EXPECT_EQ(counts.Get(a), 0u);
  EXPECT_EQ(counts.size(), 0u);
}

TEST(NftFilterSlots, IdsAreNonZeroAndStaleIdsNameNothing) {
  FilterSlots<4> v4(0);
  FilterSlots<16> v6(1ULL << 31);
  // Release takes the index left here by Allocate, while Find takes the returned id. The v6
  // allocation below overwrites it, so it no longer names the v4 slot afterwards.
  std::uint32_t index = 0;
  const ElementKey<4> key{{192, 0, 2, 1}, 1};
  const std::uint64_t first = v4.Allocate(key, index);
  EXPECT_NE(first, 0u);
  ASSERT_NE(v4.Find(first), nullptr);
  EXPECT_EQ(v4.Find(first)->Key(), key);
  EXPECT_EQ(v6.Find(first), nullptr) << "an IPv4 id is no IPv6 filter";
  EXPECT_EQ(v4.Find(0), nullptr);

  v4.Release(index);
  EXPECT_EQ(v4.Find(first), nullptr);
  const std::uint64_t second = v4.Allocate(key, index);  // the same slot, reused
  EXPECT_NE(second, first);
  EXPECT_EQ(v4.Find(first), nullptr);
  EXPECT_NE(v4.Find(second), nullptr);

  const std::uint64_t six = v6.Allocate(ElementKey<16>{{0xfd}, 2}, index);
  EXPECT_NE(v6.Find(six), nullptr);
  EXPECT_EQ(v4.Find(six), nullptr);
}

}  // namespace
}  // namespace tarnwall::platform::nft
