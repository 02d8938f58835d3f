// The diagnostic log shared by both programs: one call appends one line made
// of a local time stamp and the message, under a system-wide named mutex so
// that writers of the service and the panel never interleave within a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnwall {

// The longest line the log holds, in bytes, stamp included, line end not.
// Messages carry text from outside (a server's reply quoted by a parse error);
// a longer one is cut to fit and ends with the cut mark, CutMark().
inline constexpr std::size_t kMaxLogLineBytes = 4096;

// Appends "<stamp><message>\n" to the file at `path` (narrow, system code
// page), creating it when missing. A message that would make the line longer
// than kMaxLogLineBytes is cut, never inside a UTF-8 sequence, and marked. Waits at most `waitMs` for the mutex and
// writes anyway after that. Never raises and reports nothing: when the mutex
// cannot be created or the file cannot be opened the line is lost.
void WriteLogLine(const std::string& path, const std::string& message, std::uint32_t waitMs = 30000) noexcept;
// The same for a path held as a path: opened by its own name (UTF-16 on
// Windows), never converted to the code page.
void WriteLogLine(const std::filesystem::path& path, const std::string& message, std::uint32_t waitMs = 30000) noexcept;
// A plain text names the path in the code page, as the std::string form.
inline void WriteLogLine(const char* path, const std::string& message, std::uint32_t waitMs = 30000) noexcept {
  try {
    if (path != nullptr) WriteLogLine(std::string(path), message, waitMs);
  } catch (...) {
    // No memory for the path: the line is lost.
  }
}

// Called with the message of every line written (the file's own line, with
// neither stamp nor cut), after the line, whether or not the file took it;
// null for none. The service passes its state lines on to the system's log.
// Set once, before any thread writes a line; the observer must not raise.
using LogLineObserver = void (*)(const std::string& message) noexcept;
void SetLogLineObserver(LogLineObserver observer) noexcept;

// The name of the log mutex, for tools and tests that must honour it.
std::string LogMutexName();

// The text that ends a cut message.
std::string CutMark();

}  // namespace tarnwall
