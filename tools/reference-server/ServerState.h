// What the reference API server knows: the block list with the time of each
// address's last change, the payload keys issued per client, the published
// release and the statistics texts. Thread-safe: the HTTPS and the admin
// handlers share one ServerState.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwall::refserver {

struct StateSettings {
  // Changes are sent for lastSyncTime - changeOverlapSeconds onwards, so a
  // change made while a client was applying the previous list, or a client
  // clock somewhat ahead of the server's, loses nothing (adds of listed
  // addresses and removes of absent ones are no-ops for the client).
  std::int64_t changeOverlapSeconds = 600;
  // A key request within this many seconds of the last key issued to the same
  // client name gets that key again, so two machines with the same name (or
  // two without a readable name) whose cycles interleave can both decrypt
  // their lists. 0: every key request gets a fresh key.
  std::int64_t keyReuseSeconds = 60;
};

class ServerState {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since 1970

  explicit ServerState(StateSettings settings = {}, Clock clock = {});

  // Admin input: one address text per line or comma-separated item; blanks
  // around items, empty items and '#' comment lines are skipped.
  static std::vector<std::string> ParseAddressText(std::string_view text);

  // Returns how many addresses changed state.
  std::size_t AddAddresses(const std::vector<std::string>& addresses);
  std::size_t RemoveAddresses(const std::vector<std::string>& addresses);
  std::vector<std::string> ListedAddresses() const;
  std::size_t ListedCount() const;

  // The block-list document for a client whose last matched synchronisation
  // was at `lastSyncTime`: every listed address when it is 0 or less, else the
  // addresses changed since then (listed ones in the add list, unlisted ones in
  // the remove list). Total: the listed count; expected count: the listed
  // count plus the drift knob.
  std::string BlockListDocument(std::int64_t lastSyncTime) const;
  // The drift knob: added to the expected count (tests of the count check).
  void SetExpectedCountDrift(std::int64_t drift);

  // A payload key for `clientName` (see keyReuseSeconds), which then
  // encrypts that client's block lists until its next key request.
  std::string IssueKey(const std::string& clientName);
  std::optional<std::string> CurrentKey(const std::string& clientName) const;

  // Records a block-list request of `clientName` carrying `lastSyncTime`
  // and sent by `agent` (its agent header, which names the service's own
  // version), so that the summary shows what each client asked for last (a
  // full list or the changes since a time) and which release asked.
  void NoteBlockListRequest(const std::string& clientName, std::int64_t lastSyncTime, const std::string& agent);

  // Publishing a release starts its download count at 0.
  void SetRelease(std::string version, std::string installer);
  // Counts an installer served for the current release (shown in Summary).
  void NoteInstallerDownload();
  std::optional<std::string> ReleaseVersion() const;
  // The installer when `version` is exactly the published release version.
  std::optional<std::string> Installer(std::string_view version) const;

  // "" is the text for a language without one of its own.
  void SetStatistics(std::string language, std::string text);
  std::optional<std::string> Statistics(const std::string& language) const;

  nlohmann::json Summary() const;

  // The server's clock, in seconds since 1970 (what its Date headers say).
  std::int64_t Now() const { return clock(); }

 private:
  // Lists or unlists each address that is not so already, at the clock's
  // time; returns how many changed.
  std::size_t SetListed(const std::vector<std::string>& list, bool listed);

  struct Entry {
    bool listed = false;
    std::int64_t changedAt = 0;
  };
  struct IssuedKey {
    std::string key;
    std::int64_t issuedAt = 0;
  };

  StateSettings settings;
  Clock clock;
  mutable std::mutex mutex;
  std::map<std::string, Entry> addresses;  // removed ones stay, unlisted, as the change log
  std::size_t listedCount = 0;
  std::int64_t drift = 0;
  std::map<std::string, IssuedKey> keys;
  struct ClientRequests {
    std::int64_t lastSyncTime = 0;  // of the last block-list request
    std::int64_t requests = 0;
    std::int64_t fullRequests = 0;  // those with lastSyncTime 0 or less
    std::string agent;              // of the last block-list request
  };
  std::map<std::string, ClientRequests> requests;
  std::optional<std::string> releaseVersion;
  std::string installer;
  std::int64_t installerDownloads = 0;
  std::map<std::string, std::string> statistics;
};

}  // namespace tarnwall::refserver
