// The synchronisation worker: the one thread on which the protection service
// does its work. Each cycle runs the update phase, then the sync phase, each
// in an error scope of its own, then waits for the period.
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

#include "filter/FilterEngine.h"
#include "net/ApiClient.h"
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
  // The addresses a host name resolves to; empty: the system's resolver
  // (platform::ResolveHostAddresses), as the HTTPS client's connect uses it.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
};

// The shipped environment: program directory of the running executable, the
// built-in server address and period, the system's backends.
WorkerEnvironment SystemWorkerEnvironment();

class SyncWorker {
 public:
  // Cycles between two thorough checks of the filters against the system
  // (a whole read of the system's state; the cheap check runs every cycle):
  // with the shipped five-minute period, once an hour.
  static constexpr std::uint64_t kThoroughCheckCycles = 12;
  // Mismatched count checks in a row before the log says so.
  static constexpr int kCountCheckAlarmCycles = 3;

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

  std::int64_t LastSyncTime() const { return lastSyncTime; }
  const FilterEngine& Engine() const { return engine; }
  const std::filesystem::path& LogFilePath() const { return logFilePath; }
  const std::filesystem::path& StoredListPath() const { return storedList.BasePath(); }
  const StoredList& Stored() const { return storedList; }

  // The service's own release version.
  static std::string OwnVersion();

 private:
  void HealPhase();
  void UpdatePhase();
  void SyncPhase();
  // `cursor`: the lastSyncTime this document earns when it is applied whole
  // and its count check matches.
  void Apply(const nlohmann::json& document, bool summaryLogging, std::int64_t cursor);
  // Adds the stored list's addresses; quiet when there is none.
  void RestoreStoredList();
  void StoreList();
  // The server's state as this cycle's sync requests found it; a change is
  // logged.
  void NoteServer(const std::optional<Response>& reply);
  void NoteCountCheck(bool matched, std::int32_t expected);
  // Logs the engine's faults since the last call, with their codes.
  void LogFilterFaults() noexcept;
  void Log(const std::string& line) const;

  std::filesystem::path settingsFilePath;
  std::filesystem::path logFilePath;
  std::filesystem::path downloadFilePath;
  std::filesystem::path installerFilePath;
  StoredList storedList;
  nlohmann::json settingsDocument;
  FilterEngine engine;
  std::string ownVersion;
  ApiClient client;
  UpdateSystem update;
  std::chrono::steady_clock::duration period;
  std::int64_t lastSyncTime = 0;
  std::function<std::int64_t()> clock;
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  std::uint64_t cycles = 0;
  // The server's addresses as last resolved (kept while it does not resolve).
  std::vector<std::string> serverAddresses;
  // The line that said why the server could not be reached; empty while it
  // could.
  std::string unreachable;
  std::string refusedVersion;  // the last installer version refused
  int mismatchedCycles = 0;    // count checks in a row that failed
  bool sessionLost = false;    // the last heal found the session gone
  // A begin or commit failed since the last matched cycle: the table may
  // hold what the system does not, so a whole list starts from a new session.
  bool transactionsFailed = false;
  std::uint64_t storedGeneration = 0;
  bool stored = false;        // the stored list is the engine's of storedGeneration
  bool storeFailed = false;   // the last write of the stored list failed (logged once)
  bool storePending = false;  // a matched cycle: store the list at its end
  // A block-list body this large (some 70,000 addresses) has its freed
  // memory handed back to the system at the end of the cycle.
  static constexpr std::size_t kLargeReplyBytes = std::size_t{1} << 20;
  bool largeReply = false;
};

}  // namespace tarnwall
