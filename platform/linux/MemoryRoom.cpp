#include "platform/linux/MemoryRoom.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwall::platform {

namespace {

// Limits at or above this are version 1's "no limit" (the largest multiple
// of the page size); version 2 writes "max".
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 62;

std::optional<std::uint64_t> Number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> ReadSmall(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `key` in a memory.stat text; 0 when absent.
std::uint64_t StatValue(std::string_view stat, std::string_view key) {
  std::size_t at = 0;
  while (at < stat.size()) {
    const std::size_t end = std::min(stat.find('\n', at), stat.size());
    const std::string_view line = stat.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
      return Number(line.substr(key.size() + 1)).value_or(0);
    }
    at = end + 1;
  }
  return 0;
}

// The files of one version's memory controller.
struct Files {
  const char* limit;
  const char* usage;
  const char* inactiveFile;  // key in memory.stat
};
constexpr Files kVersion1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};
constexpr Files kVersion2{"memory.max", "memory.current", "inactive_file"};

// The group's room, or nothing when it has no limit (or no such files).
std::optional<MemoryHeadroom> GroupRoom(const std::filesystem::path& group, const Files& files) {
  const auto limitText = ReadSmall(group / files.limit);
  if (!limitText) return std::nullopt;
  const auto limit = Number(*limitText);
  if (!limit || *limit >= kNoLimit) return std::nullopt;  // "max" reads as no number
  const auto usageText = ReadSmall(group / files.usage);
  const auto usage = usageText ? Number(*usageText) : std::nullopt;
  if (!usage) return std::nullopt;
  const std::uint64_t cache = StatValue(ReadSmall(group / "memory.stat").value_or(""), files.inactiveFile);
  const std::uint64_t used = *usage - std::min(*usage, cache);
  return MemoryHeadroom{*limit - std::min(*limit, used), *limit};
}

// The group's path of the memory controller in a /proc/<pid>/cgroup text,
// with the version it belongs to.
std::optional<std::pair<std::string, const Files*>> MemoryGroup(std::string_view procCgroup) {
  std::optional<std::pair<std::string, const Files*>> unified;
  std::size_t at = 0;
  while (at < procCgroup.size()) {
    const std::size_t end = std::min(procCgroup.find('\n', at), procCgroup.size());
    const std::string_view line = procCgroup.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      unified.emplace(path, &kVersion2);
      continue;
    }
    // Version 1: a hierarchy whose controllers include memory.
    std::size_t c = 0;
    while (c <= controllers.size()) {
      const std::size_t comma = std::min(controllers.find(',', c), controllers.size());
      if (controllers.substr(c, comma - c) == "memory") return std::make_pair("memory" + path, &kVersion1);
      c = comma + 1;
    }
  }
  return unified;
}

}  // namespace

std::optional<MemoryHeadroom> MemoryRoomUnder(const std::filesystem::path& root, std::string_view procCgroup) {
  const auto group = MemoryGroup(procCgroup);
  if (!group) return std::nullopt;
  // The group itself and every ancestor up to the mount: each limit counts.
  std::filesystem::path path = group->first;
  std::optional<MemoryHeadroom> room;
  for (;;) {
    if (const auto here = GroupRoom(root / path.relative_path(), *group->second)) {
      if (!room || here->room < room->room) room = here;
    }
    if (!path.has_relative_path()) break;
    path = path.parent_path();
  }
  return room;
}

std::optional<MemoryHeadroom> MemoryRoom() {
  const auto self = ReadSmall("/proc/self/cgroup");
  if (!self) return std::nullopt;
  return MemoryRoomUnder("/sys/fs/cgroup", *self);
}

}  // namespace tarnwall::platform
