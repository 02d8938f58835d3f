// The engine's address table against a plain model: probe runs across the
// end of a bucket array of any size, backward-shift erase, growth, records
// left behind by erases and dropped by Compact, and every way a pair of ids
// is kept (in step, apart, one of the two) as ids change in place.
#include "filter/AddressTable.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace tarnwall::filter_detail {
namespace {

using Ids = std::pair<std::uint64_t, std::uint64_t>;

// Ids of every form the table keeps apart, chosen by `n`; a filter id names
// one filter, so distinct `n` give distinct ids.
Ids IdsOf(std::uint64_t n) {
  switch (n % 5) {
    case 0: return {2 * n + 1, 2 * n + 2};          // in step
    case 1: return {2 * n + 1, (2 * n + 1) << 20};  // apart
    case 2: return {2 * n + 1, 0};                  // connect only
    case 3: return {0, 2 * n + 1};                  // accept only
    default: return {~std::uint64_t{0} - n, 0x8000000000000000ULL | n};
  }
}

void ExpectIds(const AddressTable& table, std::uint32_t handle, const Ids& ids) {
  const AddressTable::Entry entry = table.At(handle);
  EXPECT_EQ(entry.connect, ids.first);
  EXPECT_EQ(entry.accept, ids.second);
}

TEST(AddressTable, FindsWhatAModelHoldsThroughInsertsErasesAndGrowth) {
  // Few distinct texts over many operations, from an empty table (grown by
  // doubling) and from one reserved to a bucket count that is no power of two.
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{1500}}) {
    SCOPED_TRACE(reserved);
    AddressTable table;
    table.Reserve(reserved, reserved * 12);
    std::unordered_map<std::string, Ids> model;
    std::mt19937 random(11);
    std::uint64_t made = 0;
    AddressTable::TextBuffer buffer;
    for (int step = 0; step < 100000; ++step) {
      // Dotted IPv4 texts the table keeps as 4 bytes, and texts it keeps as
      // they are: leading zeros, IPv6, parts past 255 or too many.
      const std::string tail = std::to_string(random() % 16) + "." + std::to_string(random() % 256);
      const std::string text =
          std::array<std::string, 5>{"198.51." + tail, "198.051." + tail, "2001:db8::" + tail, "198.51.256." + tail,
                                     "1.198.51." + tail + ".0"}[random() % 5];
      const std::uint32_t index = table.Find(text);
      const auto it = model.find(text);
      ASSERT_EQ(index != AddressTable::kAbsent, it != model.end()) << step << ' ' << text;
      if (it == model.end()) {
        AddressTable::Entry entry;
        std::tie(entry.connect, entry.accept) = IdsOf(made++);
        entry.mark = static_cast<std::uint8_t>(step % AddressTable::kMarks);
        const std::uint32_t handle = table.Insert(text, AddressTable::Hash(text), entry);
        ASSERT_EQ(table.Mark(handle), entry.mark);
        model.emplace(text, Ids{entry.connect, entry.accept});
      } else if (step % 3 == 0) {
        // Changed in place, into any other form.
        const Ids ids = IdsOf(made++);
        table.SetIds(index, ids.first, ids.second);
        it->second = ids;
        ASSERT_NO_FATAL_FAILURE(ExpectIds(table, index, ids));
      } else {
        ASSERT_NO_FATAL_FAILURE(ExpectIds(table, index, it->second)) << step;
        ASSERT_EQ(table.Text(index, buffer), text);
        table.Erase(index);
        model.erase(it);
      }
      if (step % 997 == 0) table.Compact();
    }
    ASSERT_EQ(table.Size(), model.size());
    for (const auto& [text, ids] : model) {
      const std::uint32_t index = table.Find(text);
      ASSERT_NE(index, AddressTable::kAbsent) << text;
      ExpectIds(table, index, ids);
    }
    // The walk visits each entry once, and no erased one.
    std::size_t visited = 0;
    table.ForEach([&](std::uint32_t handle) {
      ++visited;
      EXPECT_TRUE(model.contains(std::string(table.Text(handle, buffer))));
    });
    EXPECT_EQ(visited, model.size());
    EXPECT_EQ(table.Find("203.0.113.1"), AddressTable::kAbsent);
    EXPECT_EQ(table.Find("198.51.0.1000"), AddressTable::kAbsent);
  }
}

}  // namespace
}  // namespace tarnwall::filter_detail
