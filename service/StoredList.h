// The last good block list, kept in the program directory so that a restart
// protects at once, before (and without) any answer from the server.
//
// Two files. The base, `tw_list.dat`: one header line, then the held address
// texts comma-separated (as the block-list document's add list carries them):
//   "tarnwall-list 1 <64 hex digits of the SHA-256 of the rest>\n<texts>"
// The digest covers every byte after the line end; a base whose header or
// digest does not match is damaged and ignored as a whole (with its journal).
//
// The journal, `tw_list.jnl`: the changes since the base, appended
// once per cycle that changed what is held, so that a small change writes a
// small record rather than the whole list again:
//   "tarnwall-journal 1 <the base's 64 hex digits>\n" then records
//   "<payload bytes, decimal> <64 hex digits of the payload's SHA-256>\n<payload>"
// A payload is the changes in order, each a held text followed by '+' (it
// came) or '-' (it went); address texts hold neither sign. A journal naming
// another base is stale (a new base was written and the journal not yet) and
// ignored; records are read up to the first that is incomplete or damaged
// (a write cut short), and the rest ignored. When the journal would grow past
// the base's size, a new base is written instead and the journal starts
// again empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace tarnwall {

class FilterEngine;

// The longest base written and read back, one limit for both, so that a
// list is never written that its own reader refuses: six million addresses
// in their longest spelling (45 bytes and a comma), more than one full list
// the reply limit carries (net/RequestLimits.h: 96 MiB of document). The
// journal never passes the base's size, so the same limit holds it.
inline constexpr std::size_t kMaxStoredListBytes = std::size_t{6'000'000} * 46 + 4096;

// The base's content for `texts` (comma-separated address texts).
std::string EncodeStoredList(std::string_view texts);

// The same, made where it lies, for a list of many megabytes: `content`
// holds StoredListHeaderBytes() bytes of any value and then the texts;
// SealStoredList writes the header over the first ones. No second buffer of
// the list's size. Throws std::invalid_argument when `content` is shorter
// than the header.
std::size_t StoredListHeaderBytes();
void SealStoredList(std::string& content);

// The texts of a base's content, or nullopt when it is damaged. The view
// points into `content`.
std::optional<std::string_view> DecodeStoredList(std::string_view content);

// The journal's first line for the base `baseContent` (a sealed base).
std::string EncodeJournalHeader(std::string_view baseContent);
// One journal record holding `changes` (texts each followed by '+' or '-').
std::string EncodeJournalRecord(std::string_view changes);
struct DecodedJournal {
  std::vector<std::string_view> records;  // the payloads, in order, into the journal's content
  bool complete = false;                  // every byte after the header belongs to a whole record
};
// The records of `journal` that follow the base `baseContent`, or nullopt
// when the journal is not that base's (or has no header).
std::optional<DecodedJournal> DecodeJournal(std::string_view journal, std::string_view baseContent);

// The stored list of one program directory: restores it into an engine at
// start and writes what changed after a cycle. One owner, one thread.
class StoredList {
 public:
  explicit StoredList(std::filesystem::path base, std::size_t maxBytes = kMaxStoredListBytes);

  const std::filesystem::path& BasePath() const { return basePath; }
  const std::filesystem::path& JournalPath() const { return journalPath; }

  // Removes the temporary files an interrupted write of an earlier run left.
  void RemoveLeftovers() const;

  enum class Restored { kNone, kApplied, kDamaged };
  // Adds the base's texts and then the journal's changes to `engine`.
  // kNone: there is no base; kDamaged: the base is damaged, a link, not the
  // user's or too large, and nothing was added. Whatever the journal holds
  // past its first torn record is left out.
  Restored Restore(FilterEngine& engine);

  // Writes what the engine's held texts changed since the last Store or
  // Restore: a journal record while the engine's change log runs and the
  // journal stays within the base's size, a new base (and an empty journal)
  // otherwise. kSuccess when written or when nothing changed; a failure
  // code (kFileTooLarge for a list past the limit) leaves the next call to
  // write a whole base.
  platform::Result Store(FilterEngine& engine);

  // Bytes written by Store since this object was made.
  std::uint64_t BytesWritten() const { return written; }

 private:
  platform::Result StoreWhole(FilterEngine& engine);
  void Follow(FilterEngine& engine, std::size_t baseSize, std::size_t journalSize);

  std::filesystem::path basePath;
  std::filesystem::path journalPath;
  std::size_t limit;
  // The base's size and the journal's as written; appending is allowed
  // while the journal on disk is whole and follows the base on disk.
  std::size_t baseBytes = 0;
  std::size_t journalBytes = 0;
  bool appendable = false;
  std::uint64_t written = 0;
};

}  // namespace tarnwall
