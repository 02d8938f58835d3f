// The engine's address table against a plain model: probe runs across the
// end of a bucket array of any size, backward-shift erase, growth, the
// last entry moving into an erased one's place.
#include "filter/AddressTable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace tarnwall::filter_detail {
namespace {

TEST(AddressTable, FindsWhatAModelHoldsThroughInsertsErasesAndGrowth) {
  // Few distinct texts over many operations, from an empty table (grown by
  // doubling) and from one reserved to a bucket count that is no power of two.
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{1500}}) {
    SCOPED_TRACE(reserved);
    AddressTable table;
    table.Reserve(reserved, reserved * 12);
    std::unordered_map<std::string, std::uint64_t> model;
    std::mt19937 random(11);
    for (int step = 0; step < 100000; ++step) {
      const std::string text = "198.51." + std::to_string(random() % 16) + "." + std::to_string(random() % 200);
      const std::uint32_t index = table.Find(text);
      const auto it = model.find(text);
      ASSERT_EQ(index != AddressTable::kAbsent, it != model.end()) << step << ' ' << text;
      if (it == model.end()) {
        AddressTable::Entry ids;
        ids.connect = static_cast<std::uint64_t>(step) + 1;
        table.Insert(text, AddressTable::Hash(text), ids);
        model.emplace(text, ids.connect);
      } else {
        ASSERT_EQ(table.At(index).connect, it->second) << step;
        ASSERT_EQ(table.Text(index), text);
        table.Erase(index);
        model.erase(it);
      }
      if (step % 997 == 0) table.Compact();
    }
    ASSERT_EQ(table.Size(), model.size());
    for (const auto& [text, id] : model) {
      const std::uint32_t index = table.Find(text);
      ASSERT_NE(index, AddressTable::kAbsent) << text;
      EXPECT_EQ(table.At(index).connect, id) << text;
    }
    EXPECT_EQ(table.Find("203.0.113.1"), AddressTable::kAbsent);
  }
}

}  // namespace
}  // namespace tarnwall::filter_detail
