// The memory a process may still take before its control group's limit.
//
// A memory control group charges its processes not only their own pages but
// also the kernel memory they cause, among it every element a process adds
// to a packet-filter set (about a hundred bytes each). Past the limit the
// group's OOM killer ends the process rather than failing the kernel's
// allocation, so a caller that adds millions of elements asks first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwall::platform {

struct MemoryHeadroom {
  std::uint64_t room;   // bytes the group may still be charged
  std::uint64_t limit;  // that group's limit
};

// The room under the tightest limit of the process's memory group and its
// ancestors (version 1 or 2): limit less usage, the group's inactive page
// cache counted as free (it is reclaimed before anything is killed), never
// below 0. Nothing when no limit applies or none can be read.
std::optional<MemoryHeadroom> MemoryRoom();

// The same for the group named by `procCgroup` (the text of
// /proc/<pid>/cgroup) under the control groups' mount `root`.
std::optional<MemoryHeadroom> MemoryRoomUnder(const std::filesystem::path& root, std::string_view procCgroup);

}  // namespace tarnwall::platform
