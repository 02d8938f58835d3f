// The room under a memory group's limit, read from a made-up tree of the
// control groups' files (version 1 and 2).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/MemoryRoom.h"
#include "tests/support/TempDir.h"

namespace tarnwall::platform {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

void Write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A version 1 group: limit, usage and the inactive page cache.
void Group1(const std::filesystem::path& dir, const std::string& limit, std::uint64_t usage, std::uint64_t cache) {
  Write(dir / "memory.limit_in_bytes", limit + "\n");
  Write(dir / "memory.usage_in_bytes", std::to_string(usage) + "\n");
  Write(dir / "memory.stat", "cache 1\ninactive_file 7\ntotal_inactive_file " + std::to_string(cache) + "\n");
}

void Group2(const std::filesystem::path& dir, const std::string& max, std::uint64_t current, std::uint64_t cache) {
  Write(dir / "memory.max", max + "\n");
  Write(dir / "memory.current", std::to_string(current) + "\n");
  Write(dir / "memory.stat", "anon 5\nactive_file 9\ninactive_file " + std::to_string(cache) + "\n");
}

TEST(MemoryRoom, Version1GroupCountsItsInactiveCacheAsFree) {
  test::TempDir root;
  Group1(root / "memory", "9223372036854771712", 900 * kMiB, 0);  // the root: no limit
  Group1(root / "memory/svc", std::to_string(512 * kMiB), 400 * kMiB, 50 * kMiB);
  const auto room = MemoryRoomUnder(root.Path(), "5:cpu:/\n4:memory:/svc\n0::/\n");
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->room, 162 * kMiB);
  EXPECT_EQ(room->limit, 512 * kMiB);
}

TEST(MemoryRoom, TightestAncestorGoverns) {
  test::TempDir root;
  Group2(root.Path(), "max", 0, 0);
  Group2(root / "outer", std::to_string(300 * kMiB), 290 * kMiB, 0);         // 10 MiB left
  Group2(root / "outer/inner", std::to_string(1024 * kMiB), 200 * kMiB, 0);  // 824 left
  Group2(root / "outer/inner/svc", "max", 100 * kMiB, 0);
  const auto room = MemoryRoomUnder(root.Path(), "0::/outer/inner/svc\n");
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->room, 10 * kMiB);
  EXPECT_EQ(room->limit, 300 * kMiB);
}

TEST(MemoryRoom, NoLimitOrNothingReadableIsNoRoomToReport) {
  test::TempDir root;
  Group2(root / "svc", "max", 100 * kMiB, 0);
  Group1(root / "memory/svc", "9223372036854771712", 100 * kMiB, 0);
  struct Case {
    const char* name;
    const char* procCgroup;
  };
  const Case cases[] = {
      {"version 2 without a limit", "0::/svc\n"},
      {"version 1 without a limit", "4:memory:/svc\n"},
      {"a group whose files are missing", "0::/elsewhere\n"},
      {"no memory controller named", "5:cpu:/svc\n"},
      {"an empty text", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(MemoryRoomUnder(root.Path(), c.procCgroup).has_value()) << c.name;
}

TEST(MemoryRoom, UsageAboveTheLimitLeavesNoRoom) {
  test::TempDir root;
  Group1(root / "memory/svc", std::to_string(100 * kMiB), 120 * kMiB, 0);
  Group1(root / "memory/bad", "not a number", 10, 0);
  const auto full = MemoryRoomUnder(root.Path(), "4:memory,blkio:/svc\n");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->room, 0u);
  EXPECT_FALSE(MemoryRoomUnder(root.Path(), "4:memory:/bad\n").has_value());
}

}  // namespace
}  // namespace tarnwall::platform
