// A file the service keeps for itself between runs (the last good block
// list and its journal): replaced whole or appended to, readable and
// writable by its owner only, and never reached through a link planted at
// its name.
//
// Linux: a new 0600 file beside the target, written, flushed to disk and
// renamed over it (platform/linux/FdIo.h); read with O_NOFOLLOW, and only a
// regular file owned by the effective user.
// Windows: a new file beside the target whose protected DACL grants only
// SYSTEM and the administrators, created with CREATE_NEW (a reparse point
// opened as itself), flushed and moved over the target with MoveFileExW
// (replace existing, write through); read with FILE_FLAG_OPEN_REPARSE_POINT,
// refusing a reparse point or a directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace tarnwall::platform {

// Replaces `file` with `content`. A reader sees the old file or the whole new
// one, never a part; on failure the old file stays as it was.
Result WriteStoredFile(const std::filesystem::path& file, std::string_view content);

// Appends `content` to the existing `file` and flushes it to disk, with the
// checks of ReadStoredFile (no link, a regular file, on Linux its owner's).
// A failure may leave part of `content` appended: a reader of such a file
// must tell a torn end from a whole one.
Result AppendStoredFile(const std::filesystem::path& file, std::string_view content);

// Removes what an interrupted WriteStoredFile of `file` left beside it (its
// temporary files). Anything else, the file itself included, stays.
void RemoveStoredFileLeftovers(const std::filesystem::path& file);

// Reads the whole of `file` into `content`. kFileNotFound (or kPathNotFound)
// when there is none; a link or reparse point, a file that is not a regular
// file (on Linux: or belongs to another user), or one larger than `maxBytes`
// is refused with a failure code and `content` left empty.
Result ReadStoredFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& content);

}  // namespace tarnwall::platform
