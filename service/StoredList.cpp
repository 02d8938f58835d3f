#include "service/StoredList.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

#include "common/ByteTexts.h"
#include "common/ProtectedLiteral.h"
#include "filter/FilterEngine.h"
#include "net/PayloadDecoding.h"
#include "platform/StoredFile.h"

namespace tarnwall {

namespace {

std::string Header() { return TW_LITERAL("tarnwall-list 1 ").Text(); }
std::string JournalHeader() { return TW_LITERAL("tarnwall-journal 1 ").Text(); }
constexpr std::size_t kDigestHex = 64;
// The engine's change log is kept in memory until the next Store; a change
// larger than this is written as a new base anyway.
constexpr std::size_t kMaxChangeLogBytes = std::size_t{4} << 20;

std::string DigestHex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error(TW_LITERAL("SHA-256 unavailable").Text());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(kDigestHex);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, in lower case: 0xA7 gives "a7". Decoding compares the digits as text, so
    // upper case would not match.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// The base's digest as its header carries it (content is a sealed base).
std::string_view BaseDigest(std::string_view baseContent) { return baseContent.substr(Header().size(), kDigestHex); }

// Applies one record's changes in order: each run of texts with the same
// sign as one list. False when a text was not taken (never blocked now).
bool ApplyChanges(FilterEngine& engine, std::string_view changes) {
  bool allTaken = true;
  std::vector<std::uint32_t> starts{0};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i] == '+' || changes[i] == '-') starts.push_back(static_cast<std::uint32_t>(i + 1));
  }
  for (std::size_t first = 0; first + 1 < starts.size();) {
    const char sign = changes[starts[first + 1] - 1];
    std::size_t end = first + 1;
    while (end + 1 < starts.size() && changes[starts[end + 1] - 1] == sign) ++end;
    const ByteTexts run(changes.data(),
                        std::vector<std::uint32_t>(starts.begin() + static_cast<std::ptrdiff_t>(first),
                                                   starts.begin() + static_cast<std::ptrdiff_t>(end) + 1));
    if (sign == '+') {
      allTaken = engine.AddBlockFilters(run).empty() && allTaken;
    } else {
      engine.RemoveBlockFilters(run);
    }
    first = end;
  }
  return allTaken;
}

}  // namespace

std::size_t StoredListHeaderBytes() { return Header().size() + kDigestHex + 1; }

void SealStoredList(std::string& content) {
  const std::size_t bodyAt = StoredListHeaderBytes();
  if (content.size() < bodyAt) throw std::invalid_argument(TW_LITERAL("stored list without header room").Text());
  // Exactly bodyAt bytes long (16 + 64 + 1 = 81), so the replacement below shifts no text.
  const std::string header = Header() + DigestHex(std::string_view(content).substr(bodyAt)) + '\n';
  content.replace(0, header.size(), header);
}

std::string EncodeStoredList(std::string_view texts) {
  std::string content(StoredListHeaderBytes(), ' ');
  content.append(texts);
  SealStoredList(content);
  return content;
}

std::optional<std::string_view> DecodeStoredList(std::string_view content) {
  const std::string header = Header();
  const std::size_t bodyAt = header.size() + kDigestHex + 1;
  // The size test comes first and keeps the index in range; exactly 81 bytes is a valid empty
  // list, not damage.
  if (content.size() < bodyAt || content.substr(0, header.size()) != header || content[bodyAt - 1] != '\n') {
    return std::nullopt;
  }
  const std::string_view body = content.substr(bodyAt);
  if (content.substr(header.size(), kDigestHex) != DigestHex(body)) return std::nullopt;
  return body;
}

std::string EncodeJournalHeader(std::string_view baseContent) {
  return JournalHeader() + std::string(BaseDigest(baseContent)) + '\n';
}

std::string EncodeJournalRecord(std::string_view changes) {
  std::string record = std::to_string(changes.size()) + ' ' + DigestHex(changes) + '\n';
  record.append(changes);
  return record;
}

std::optional<DecodedJournal> DecodeJournal(std::string_view journal, std::string_view baseContent) {
  const std::string header = EncodeJournalHeader(baseContent);
  if (journal.substr(0, header.size()) != header) return std::nullopt;
  DecodedJournal decoded;
  std::string_view rest = journal.substr(header.size());
  while (!rest.empty()) {
    std::size_t length = 0;
    const auto [end, error] =
        std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 20), length);
    const std::size_t at = static_cast<std::size_t>(end - rest.data());
    // "<length> <digest>\n<payload>", all of it there and the digest right.
    if (error != std::errc() || at == 0 || rest.size() < at + 1 + kDigestHex + 1 || rest[at] != ' ' ||
        rest[at + 1 + kDigestHex] != '\n') {
      return decoded;
    }
    const std::size_t payloadAt = at + 1 + kDigestHex + 1;
    if (rest.size() - payloadAt < length) return decoded;
    const std::string_view payload = rest.substr(payloadAt, length);
    if (rest.substr(at + 1, kDigestHex) != DigestHex(payload)) return decoded;
    decoded.records.push_back(payload);
    rest.remove_prefix(payloadAt + length);
  }
  decoded.complete = true;
  return decoded;
}

StoredList::StoredList(std::filesystem::path base, std::size_t maxBytes)
    : basePath(std::move(base)),
      journalPath(std::filesystem::path(basePath).replace_extension(".jnl")),
      limit(maxBytes) {}

void StoredList::RemoveLeftovers() const {
  platform::RemoveStoredFileLeftovers(basePath);
  platform::RemoveStoredFileLeftovers(journalPath);
}

StoredList::Restored StoredList::Restore(FilterEngine& engine) {
  appendable = false;
  std::string content;
  const platform::Result read = platform::ReadStoredFile(basePath, limit, content);
  if (read == platform::kFileNotFound || read == platform::kPathNotFound) return Restored::kNone;
  const std::optional<std::string_view> texts = read == platform::kSuccess ? DecodeStoredList(content) : std::nullopt;
  if (!texts) return Restored::kDamaged;
  const std::uint64_t failedBefore = engine.FailedChanges();
  bool allTaken = engine.AddBlockFilters(SplitAddressList(*texts)).empty();
  std::string journal;
  std::optional<DecodedJournal> changes;
  if (platform::ReadStoredFile(journalPath, limit, journal) == platform::kSuccess) {
    changes = DecodeJournal(journal, content);
  }
  if (changes) {
    for (const std::string_view record : changes->records) allTaken = ApplyChanges(engine, record) && allTaken;
  }
  // The files go on from here only when the engine holds what they say (no
  // failed change, no text it would not take) and the journal ends with a
  // whole record; otherwise the next Store writes a new base.
  if (changes && changes->complete && allTaken && engine.FailedChanges() == failedBefore) {
    Follow(engine, content.size(), journal.size());
  }
  return Restored::kApplied;
}

void StoredList::Follow(FilterEngine& engine, std::size_t baseSize, std::size_t journalSize) {
  baseBytes = baseSize;
  journalBytes = journalSize;
  appendable = true;
  engine.StartHeldChangeLog(std::min(baseBytes, kMaxChangeLogBytes));
}

platform::Result StoredList::Store(FilterEngine& engine) {
  std::string changes;
  if (appendable && engine.TakeHeldChanges(changes)) {
    if (changes.empty()) return platform::kSuccess;
    const std::string record = EncodeJournalRecord(changes);
    // Past the base's size the journal is folded into a new base.
    if (journalBytes + record.size() <= baseBytes) {
      const platform::Result appended = platform::AppendStoredFile(journalPath, record);
      written += record.size();
      if (appended == platform::kSuccess) {
        journalBytes += record.size();
        return platform::kSuccess;
      }
      // Part of the record may be on disk: a new base supersedes it.
    }
  }
  return StoreWhole(engine);
}

platform::Result StoredList::StoreWhole(FilterEngine& engine) {
  appendable = false;
  // Made in one buffer of the file's size: held beside the tables, a second
  // copy of the list would be the cycle's peak.
  std::string content(StoredListHeaderBytes(), ' ');
  engine.AppendHeldTexts(content);
  // Never a file its reader would refuse.
  if (content.size() > limit) return platform::kFileTooLarge;
  SealStoredList(content);
  const platform::Result base = platform::WriteStoredFile(basePath, content);
  if (base != platform::kSuccess) return base;
  written += content.size();
  // Until the new journal is in place the old one names the old base and is
  // ignored; should it not get written, the next Store writes a base again.
  const std::string header = EncodeJournalHeader(content);
  const std::size_t baseSize = content.size();
  std::string().swap(content);
  if (platform::WriteStoredFile(journalPath, header) != platform::kSuccess) return platform::kSuccess;
  written += header.size();
  Follow(engine, baseSize, header.size());
  return platform::kSuccess;
}

}  // namespace tarnwall
