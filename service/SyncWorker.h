// The synchronisation worker: the one thread on which the protection service
// does its work. Each cycle runs the heal phase, the update phase, then the
// sync phase, each in an error scope of its own, then waits for the period.
//
// Everything here runs on the worker thread; nothing is shared but the
// running flag, read once per cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BuildSettings.h"
#include "filter/FilterEngine.h"
#include "net/ApiClient.h"
#include "platform/HostNetwork.h"
#include "policy/SyncPolicy.h"
#include "service/SelfUpdate.h"
#include "service/StoredList.h"

namespace tarnwall {

// What the worker needs from outside: in the service the system's backends and
// the shipped settings, in tests doubles and a local server.
struct WorkerEnvironment {
  std::filesystem::path programDirectory;
  std::string serverAddress;
  std::chrono::steady_clock::duration period;
  std::unique_ptr<platform::PacketFilter> packetFilter;
  UpdateSystem update;
  // The machine's clock in seconds since 1970; empty: the system clock.
  std::function<std::int64_t()> clock;
  // The client's time-outs and the installer's minimum rate; the shipped
  // ones unless a test says otherwise.
  ClientTimeouts timeouts;
  // A monotonic clock in milliseconds; empty: the steady clock.
  std::function<std::int64_t()> monotonic;
  // The host's resolvers and gateways; empty: the system's
  // (platform::ReadHostNetwork), read every cycle.
  std::function<platform::HostNetwork()> hostNetwork;
  // The build's release date in seconds since 1970: a server Date before it
  // is ignored.
  std::int64_t releaseTime = TARNWALL_RELEASE_TIME;
};

// The shipped environment: program directory of the running executable, the
// built-in server address and period, the system's backends.
WorkerEnvironment SystemWorkerEnvironment();

// Performs the cycle's steps; what each step decides, and what it logs, is
// the policy's (policy/SyncPolicy.h), fed with what the step saw.
class SyncWorker {
 public:
  static constexpr std::uint64_t kThoroughCheckCycles = policy::kThoroughCheckCycles;
  // How often the filters are watched between cycles for a change the
  // system tells of.
  static constexpr std::chrono::seconds kWatchInterval{1};
  static constexpr int kCountCheckAlarmCycles = policy::kCountCheckAlarmCycles;

  // Start-up: builds the file paths, opens the filter engine (a failure is
  // logged and retried by the next cycle), applies the stored list of the
  // last good synchronisation (a damaged one is logged and ignored),
  // creates the client.
  explicit SyncWorker(WorkerEnvironment environment);

  // Cycles until `running` reads false at the top of a cycle.
  void Run(const std::atomic<bool>& running);

  // One cycle without the wait: heal phase (the filters against what the
  // system still enforces), update phase, then sync phase.
  void RunCycle();

  std::int64_t LastSyncTime() const { return state.lastSyncTime; }
  const FilterEngine& Engine() const { return engine; }
  const std::filesystem::path& LogFilePath() const { return logFilePath; }
  // The service's log in `programDirectory`, where a worker made there
  // writes it (for a line written before the worker exists).
  static std::filesystem::path LogFileIn(const std::filesystem::path& programDirectory);
  const std::filesystem::path& StoredListPath() const { return storedList.BasePath(); }
  const StoredList& Stored() const { return storedList; }

  // The service's own release version.
  static std::string OwnVersion();

 private:
  // A block-list document whose members were read and checked, and the
  // cursor its match earns.
  struct Fetched {
    nlohmann::json document;
    std::int64_t cursor = 0;
  };

  void HealPhase();
  // Heal, and a log line for what it found (HealPhase and MendBetweenCycles).
  void HealAndReport(bool thorough);
  void MendBetweenCycles();
  void UpdatePhase();
  void SyncPhase();
  // The settings of this cycle; a file that cannot be opened leaves the
  // document of the last good read in force.
  policy::Settings ReadSettings();
  // The addresses never blocked this cycle: the settings' and the host's.
  void SetExemptions(const policy::Settings& settings);
  // The key and block-list requests and the reading of their replies: what
  // the server gave, and the document when there is one to apply.
  policy::ServerSeen FetchList(std::optional<Fetched>& fetched);
  void Apply(const nlohmann::json& document, bool summaryLogging, std::int64_t cursor);
  // What a request that came back as `reply` says of the server.
  policy::ServerSeen Seen(const std::optional<Response>& reply) const;
  policy::ClockReading Now() const { return {clock(), monotonic()}; }
  // The unexpected ends in a row that the apply mark records (0: none).
  std::uint32_t ReadApplyMark() const;
  // Adds the stored list's addresses; quiet when there is none.
  void RestoreStoredList();
  void StoreList();
  // The engine's faults so far in the cycle, equal ones counted together.
  void TakeFaults();
  // Logs the cycle's engine faults, with their codes.
  void LogFilterFaults() noexcept;
  void Log(const std::string& line) const;
  void Log(const policy::Lines& lines) const;

  std::filesystem::path settingsFilePath;
  std::filesystem::path logFilePath;
  std::filesystem::path downloadFilePath;
  std::filesystem::path installerFilePath;
  // Present while a whole list is being applied; holds the unexpected ends
  // in a row before it. Found at start, it says the last run ended there.
  std::filesystem::path applyMarkPath;
  StoredList storedList;
  nlohmann::json settingsDocument;
  FilterEngine engine;
  std::string ownVersion;
  ApiClient client;
  UpdateSystem update;
  std::chrono::steady_clock::duration period;
  std::function<std::int64_t()> clock;
  std::function<std::int64_t()> monotonic;
  std::function<platform::HostNetwork()> hostNetwork;
  policy::SyncState state;
  std::vector<FilterFault> faults;  // of this cycle, not yet logged
  // A block-list body this large (some 70,000 addresses) has its freed
  // memory handed back to the system at the end of the cycle.
  static constexpr std::size_t kLargeReplyBytes = std::size_t{1} << 20;
  bool largeReply = false;
};

}  // namespace tarnwall
