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
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter/FilterEngine.h"
#include "net/ApiClient.h"
#include "service/SelfUpdate.h"

namespace tarnwall {

// What the worker needs from outside: in the service the system's backends and
// the shipped settings, in tests doubles and a local server.
struct WorkerEnvironment {
  std::filesystem::path programDirectory;
  std::string serverAddress;
  std::chrono::steady_clock::duration period;
  std::unique_ptr<platform::PacketFilter> packetFilter;
  UpdateSystem update;
};

// The shipped environment: program directory of the running executable, the
// built-in server address and period, the system's backends.
WorkerEnvironment SystemWorkerEnvironment();

class SyncWorker {
 public:
  // Start-up: builds the file paths, opens the filter engine (a failure is
  // logged and retried by the next cycle), creates the client.
  explicit SyncWorker(WorkerEnvironment environment);

  // Cycles until `running` reads false at the top of a cycle.
  void Run(const std::atomic<bool>& running);

  // One cycle without the wait: update phase, then sync phase.
  void RunCycle();

  std::int64_t LastSyncTime() const { return lastSyncTime; }
  const FilterEngine& Engine() const { return engine; }
  const std::filesystem::path& LogFilePath() const { return logFilePath; }

  // The service's own release version.
  static std::string OwnVersion();

 private:
  void UpdatePhase();
  void SyncPhase();
  void Apply(const nlohmann::json& document, bool summaryLogging, std::int64_t requestTime);
  // Logs the engine's faults since the last call, with their codes.
  void LogFilterFaults() noexcept;
  void Log(const std::string& line) const;

  std::filesystem::path settingsFilePath;
  std::filesystem::path logFilePath;
  std::filesystem::path downloadFilePath;
  std::filesystem::path installerFilePath;
  nlohmann::json settingsDocument;
  FilterEngine engine;
  std::string ownVersion;
  ApiClient client;
  UpdateSystem update;
  std::chrono::steady_clock::duration period;
  std::int64_t lastSyncTime = 0;
  // A block-list body this large (some 70,000 addresses) has its freed
  // memory handed back to the system at the end of the cycle.
  static constexpr std::size_t kLargeReplyBytes = std::size_t{1} << 20;
  bool largeReply = false;
};

}  // namespace tarnwall
