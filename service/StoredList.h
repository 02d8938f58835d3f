// The last good block list, kept in the program directory so that a restart
// protects at once, before (and without) any answer from the server.
//
// Format: one header line, then the held address texts comma-separated (as
// the block-list document's add list carries them):
//   "tarnwall-list 1 <64 hex digits of the SHA-256 of the rest>\n<texts>"
// The digest covers every byte after the line end; a file whose header or
// digest does not match is damaged and ignored as a whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwall {

// The longest stored list read back (about four million addresses).
inline constexpr std::size_t kMaxStoredListBytes = std::size_t{64} << 20;

// The file's content for `texts` (comma-separated address texts).
std::string EncodeStoredList(std::string_view texts);

// The same, made where it lies, for a list of many megabytes: `content`
// holds StoredListHeaderBytes() bytes of any value and then the texts;
// SealStoredList writes the header over the first ones. No second buffer of
// the list's size. Throws std::invalid_argument when `content` is shorter
// than the header.
std::size_t StoredListHeaderBytes();
void SealStoredList(std::string& content);

// The texts of a stored list's content, or nullopt when it is damaged. The
// view points into `content`.
std::optional<std::string_view> DecodeStoredList(std::string_view content);

}  // namespace tarnwall
