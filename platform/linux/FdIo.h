// The read and write loops of the Linux backends, once: read exactly so many
// bytes, write all of them (each with an optional deadline), open retrying
// on signals, and replace a file by writing a new one beside it and renaming
// that into place.
//
// Results are errno values: 0 done; ENODATA when the other end or the file
// ended early; ETIMEDOUT when the deadline passed first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/linux/UniqueFd.h"

namespace tarnwall::platform {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A deadline `ms` milliseconds from now.
Deadline DeadlineIn(std::chrono::milliseconds ms);

// Reads `size` bytes. With a deadline the descriptor is polled before each
// read, so a peer that sends slowly or not at all costs at most the time
// left; without one a read blocks as the descriptor does.
int ReadExactly(int fd, void* data, std::size_t size, Deadline deadline = std::nullopt);

// Writes all `size` bytes. Sockets are written without raising SIGPIPE (a
// peer that went away is EPIPE); with a deadline, a peer that reads nothing
// costs at most the time left.
int WriteAll(int fd, const void* data, std::size_t size, Deadline deadline = std::nullopt);

// open(2), repeated when a signal interrupts it; `error` gets its errno.
UniqueFd OpenFile(const char* path, int flags, mode_t mode, int& error);

enum class Durability { Cached, Synced };

// Replaces `target` with a file of mode `mode` whose content `fill` writes
// to the descriptor it is given (returning 0 or an errno). The content goes
// to a new private file beside the target, created exclusively, which is
// renamed over the target only once written (and, for Synced, flushed to
// disk) and closed without error. A reader of `target` sees the old file or
// the whole new one, never a part, and a link at `target` is replaced, never
// followed. On failure the new file is removed and the target left as it was.
int ReplaceFile(const std::filesystem::path& target, mode_t mode, Durability durability,
                const std::function<int(int fd)>& fill);

// ReplaceFile with the given bytes as the content.
int ReplaceFile(const std::filesystem::path& target, mode_t mode, Durability durability, std::string_view content);

}  // namespace tarnwall::platform
