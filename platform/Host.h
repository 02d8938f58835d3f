// Host queries: the program's own file, the computer name, and the pieces of
// the C run-time that differ between the two systems (shared append open,
// local time).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Result.h"

namespace tarnwall::platform {

// Copies the full path of the running program into `buffer` (UTF-16, `size`
// units) as GetModuleFileNameW does: returns the number of units written
// without terminator; returns `size` when the path was cut short and 0 on
// failure.
std::uint32_t ModuleFileName(char16_t* buffer, std::uint32_t size);

// The computer name, or nullopt when the system cannot tell it.
std::optional<std::string> ComputerName();

// Opens `path` (narrow, system code page) for appending in text mode, creating
// it, shared with every other writer and reader. Only a regular file is
// opened: a link at the path (symbolic link, reparse point) is not followed,
// and anything else there (a FIFO, a device) is refused without waiting for
// it. Null on failure, with the reason in `why` when given (kBadFileType for
// a link or what is no regular file).
std::FILE* OpenSharedAppend(const char* path, Result* why = nullptr);
// The same by the path itself: on Windows its UTF-16 name, so that a folder
// whose name the code page cannot spell still takes the file. Both overloads
// go through one opener, which refuses a link at the path alike.
std::FILE* OpenSharedAppend(const std::filesystem::path& path, Result* why = nullptr);

// Thread-safe conversion to local time; false on failure.
bool ToLocalTime(std::time_t t, std::tm& out);

}  // namespace tarnwall::platform
