/*
 * Keeps what the server must remember between requests: addresses, client keys and requests, the
 * release and the statistics texts. Request handlers run on several threads, so methods that touch
 * this data hold one mutex while they work and hand out copies. That mutex is not recursive, so a
 * method holding it must not call another that locks. A removed address stays in the map, marked
 * unlisted with its time of change, and this is how BlockListDocument can report removals to a
 * client that synchronised earlier.
 */
#include "tools/reference-server/ServerState.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>

#include "net/WireNames.h"
#include "tools/reference-server/PayloadCipher.h"

namespace tarnwall::refserver {

namespace {

std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `each` with every piece of `text` between separators (the whole
// text when it has none), trimmed.
template <typename Each>
void ForEachTrimmedPiece(std::string_view text, char separator, Each each) {
  std::size_t start = 0;
  // The <= gives a trailing separator its empty last piece: "a," yields "a" and then "". Empty
  // text yields one empty piece, so callers have to skip empties themselves.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    each(Trim(text.substr(start, end - start)));
    start = end + 1;
  }
}

// The document's counts are read as signed 32-bit numbers by the client.
std::int64_t Clamp32(std::int64_t v) { return std::max<std::int64_t>(INT32_MIN, std::min<std::int64_t>(INT32_MAX, v)); }

}  // namespace

// An empty clock falls back to system time. The clock is called with the mutex held, so a supplied
// one must not call back into this object's locking methods.
ServerState::ServerState(StateSettings settings, Clock clock)
    : settings(settings), clock(clock ? std::move(clock) : Clock(SystemSeconds)) {}

std::vector<std::string> ServerState::ParseAddressText(std::string_view text) {
  std::vector<std::string> out;
  // A '#' drops the line only when it comes first after trimming. "a, b" followed by "# c" gives a
  // and b, while a '#' after a comma is kept as part of an item.
  ForEachTrimmedPiece(text, '\n', [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    ForEachTrimmedPiece(line, ',', [&](std::string_view item) {
      if (!item.empty()) out.emplace_back(item);
    });
  });
  return out;
}

std::size_t ServerState::AddAddresses(const std::vector<std::string>& list) { return SetListed(list, true); }

std::size_t ServerState::RemoveAddresses(const std::vector<std::string>& list) { return SetListed(list, false); }

std::size_t ServerState::SetListed(const std::vector<std::string>& list, bool listed) {
  std::lock_guard<std::mutex> lock(mutex);
  // One reading serves the whole batch, so its changes all carry the same time.
  const std::int64_t now = clock();
  std::size_t changed = 0;
  for (const auto& address : list) {
    const auto it = addresses.find(address);
    const bool wasListed = it != addresses.end() && it->second.listed;
    // Skipping unchanged addresses also keeps their old time, so adding a listed address again
    // does not send it to clients once more. A duplicate within the batch counts once.
    if (wasListed == listed) continue;  // a removal of an unknown address leaves no entry
    addresses.insert_or_assign(address, Entry{listed, now});
    if (listed) {
      ++listedCount;
    } else {
      // Reached only when the address was listed, so the count cannot drop below zero.
      --listedCount;
    }
    ++changed;
  }
  return changed;
}

std::vector<std::string> ServerState::ListedAddresses() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> out;
  out.reserve(listedCount);
  for (const auto& [address, e] : addresses) {
    if (e.listed) out.push_back(address);
  }
  return out;
}

std::size_t ServerState::ListedCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return listedCount;
}

std::string ServerState::BlockListDocument(std::int64_t lastSyncTime) const {
  std::lock_guard<std::mutex> lock(mutex);
  const bool whole = lastSyncTime <= 0;
  // The overlap reaches back before the last synchronisation, so a change near that moment may be
  // sent twice rather than missed. With a last sync of 1000 and an overlap of 60, changes from 940
  // on are included. The comparison comes first because the subtraction could overflow.
  const std::int64_t since = lastSyncTime < INT64_MIN + settings.changeOverlapSeconds
                                 ? INT64_MIN
                                 : lastSyncTime - settings.changeOverlapSeconds;
  std::string add, remove;
  for (const auto& [address, e] : addresses) {
    // A whole list takes just the listed addresses, which leaves the removal text empty. Otherwise
    // the time of change decides, and the entry's state picks the text it joins.
    if (whole ? !e.listed : e.changedAt < since) continue;
    std::string& list = e.listed ? add : remove;
    if (!list.empty()) list += ',';
    list += address;
  }
  // This counts all listed addresses, not those sent in this document, so it stays the same for
  // whole and partial lists.
  const auto count = static_cast<std::int64_t>(listedCount);
  return nlohmann::json{{wire::RemoveListMember(), remove},
                        {wire::AddListMember(), add},
                        {wire::TotalMember(), Clamp32(count)},
                        {wire::ExpectedCountMember(), Clamp32(count + drift)}}
      .dump();
}

void ServerState::SetExpectedCountDrift(std::int64_t value) {
  std::lock_guard<std::mutex> lock(mutex);
  drift = value;
}

std::string ServerState::IssueKey(const std::string& clientName) {
  std::lock_guard<std::mutex> lock(mutex);
  const std::int64_t now = clock();
  auto it = keys.find(clientName);
  // With a reuse time of 60, a key issued at 100 is given again at 159 and replaced at 160. Reuse
  // does not renew the issue time, and a reuse time of 0 makes a new key for each request.
  if (it != keys.end() && settings.keyReuseSeconds > 0 && now - it->second.issuedAt < settings.keyReuseSeconds) {
    return it->second.key;
  }
  IssuedKey& issued = keys[clientName];
  issued = IssuedKey{NewPayloadKey(), now};
  return issued.key;
}

std::optional<std::string> ServerState::CurrentKey(const std::string& clientName) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = keys.find(clientName);
  if (it == keys.end()) return std::nullopt;
  // Age is not checked: a key past its reuse time still encrypts lists until IssueKey replaces it.
  return it->second.key;
}

void ServerState::NoteBlockListRequest(const std::string& clientName, std::int64_t lastSyncTime,
                                       const std::string& agent) {
  std::lock_guard<std::mutex> lock(mutex);
  ClientRequests& r = requests[clientName];
  r.lastSyncTime = lastSyncTime;
  r.agent = agent;
  ++r.requests;
  // The same test that makes BlockListDocument send the whole list.
  if (lastSyncTime <= 0) ++r.fullRequests;
}

void ServerState::SetRelease(std::string version, std::string installerBytes) {
  // Version, bytes and counter change under one lock, so a reader cannot pair a new version with
  // the old installer's bytes. Downloads are counted per release.
  std::lock_guard<std::mutex> lock(mutex);
  releaseVersion = std::move(version);
  installer = std::move(installerBytes);
  installerDownloads = 0;
}

void ServerState::NoteInstallerDownload() {
  std::lock_guard<std::mutex> lock(mutex);
  ++installerDownloads;
}

std::optional<std::string> ServerState::ReleaseVersion() const {
  std::lock_guard<std::mutex> lock(mutex);
  return releaseVersion;
}

std::optional<std::string> ServerState::Installer(std::string_view version) const {
  std::lock_guard<std::mutex> lock(mutex);
  if (!releaseVersion || *releaseVersion != version) return std::nullopt;
  return installer;
}

void ServerState::SetStatistics(std::string language, std::string text) {
  std::lock_guard<std::mutex> lock(mutex);
  statistics[std::move(language)] = std::move(text);
}

std::optional<std::string> ServerState::Statistics(const std::string& language) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = statistics.find(language);
  // An unknown language falls back to the text stored under the empty one; nothing is returned
  // only when that is absent too.
  if (it == statistics.end()) it = statistics.find("");
  if (it == statistics.end()) return std::nullopt;
  return it->second;
}

nlohmann::json ServerState::Summary() const {
  std::lock_guard<std::mutex> lock(mutex);
  nlohmann::json clients = nlohmann::json::object();
  // This loop has to come first: it assigns a client's whole object, which would wipe the request
  // fields added by the next one. A client with requests but no key gets its object from the
  // second loop.
  for (const auto& [name, k] : keys) clients[name] = {{"keyIssuedAt", k.issuedAt}};
  for (const auto& [name, r] : requests) {
    clients[name]["lastSyncTime"] = r.lastSyncTime;
    clients[name]["blockListRequests"] = r.requests;
    clients[name]["fullListRequests"] = r.fullRequests;
    clients[name]["agent"] = r.agent;
  }
  nlohmann::json languages = nlohmann::json::array();
  for (const auto& [language, text] : statistics) languages.push_back(language);
  // The listed figure leaves out removed addresses, while the change log size includes them.
  return {{"listed", listedCount},
          {"changeLogEntries", addresses.size()},
          {"expectedCountDrift", drift},
          {"release", releaseVersion ? nlohmann::json{{"version", *releaseVersion},
                                                      {"installerBytes", installer.size()},
                                                      {"downloads", installerDownloads}}
                                     : nlohmann::json(nullptr)},
          {"statisticsLanguages", languages},
          {"clients", clients},
          {"now", clock()}};
}

}  // namespace tarnwall::refserver
