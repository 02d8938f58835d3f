// Starting a service's program, and the supervisor that stays behind it when
// the registration has failure actions: the host service manager's stand-in
// for the system manager's own process watching the services it started.
//
// Everything the start needs is prepared in a SpawnPlan before the fork. The
// caller may have threads, so after the fork only async-signal-safe calls
// run, in the program's process until its exec and in the supervisor for
// the whole of its life (it never execs).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"

namespace tarnwall::platform::hostsm {

// The failure actions as the supervisor needs them, in fixed storage: it
// reads them after the fork, where nothing may allocate.
struct Recovery {
  static constexpr std::size_t kMaxActions = 8;
  std::array<ServiceRecoveryAction, kMaxActions> actions{};
  std::size_t count = 0;
  std::uint32_t resetPeriodSeconds = 0;
  bool onNonCrash = false;
};

// The failures of one supervisor, counted as the system's manager counts
// them: the n-th failure since the first failure of the current reset period
// takes the n-th action, the last one repeating; a failure a reset period or
// more after that first one counts as the first again. Allocates nothing.
class FailureCount {
 public:
  // The action for a failure at `nowSeconds` (a monotonic clock); `recovery`
  // holds at least one action.
  ServiceRecoveryAction Next(const Recovery& recovery, std::int64_t nowSeconds);

 private:
  std::size_t failures = 0;
  std::int64_t firstFailure = 0;
};

// Everything the started program gets, and the supervisor reads.
struct SpawnPlan {
  SpawnPlan() = default;
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  std::string binary;
  std::vector<std::string> environmentText;
  std::vector<char*> argv;
  std::vector<char*> envp;
  // The hand-shake's count of unexpected ends in a row, an entry of
  // environmentText with room for any count: the supervisor writes each
  // restart's count into it in place.
  std::size_t restartsEntry = 0;
  // With failure actions, a supervisor stays behind.
  Recovery recovery;
  std::string statusPath;
  std::string registrationPath;
  std::string lockPath;
  std::string supervisorPath;
  std::string supervisorTempPath;
};

// Where a service's files are: its registration's folder and its runtime
// folder.
struct ServicePaths {
  std::filesystem::path registration;
  std::filesystem::path runtime;
};

// The plan to start `binary` as the service `name`, with the registration's
// configuration (its failure actions; none without one). The program's
// environment is the caller's with the hand-shake set in place of any the
// caller has; `restarts` is the count of unexpected ends in a row before
// this start (0 for a start after a stop or a boot). Filled in place:
// argv and envp point into the plan's own texts, so a plan is never copied
// or moved once made.
void MakeSpawnPlan(SpawnPlan& plan, const std::filesystem::path& binary, const ServicePaths& paths,
                   const std::string& name, const std::optional<ServiceConfig>& config, std::uint32_t restarts);

// Writes `count` in decimal as the value of the plan's restart entry.
// Allocates nothing.
void SetRestarts(SpawnPlan& plan, std::uint32_t count);

// Starts the program detached: a new session, reparented to init by a
// double fork so that no caller ever has to reap it, standard streams on
// /dev/null, the root directory as working directory. With failure actions
// the middle process stays as the program's supervisor, holding none of the
// caller's descriptors. Returns the program's process id, or -1 with the
// errno of what failed in `error` (a missing program gives ENOENT).
pid_t SpawnDetached(SpawnPlan& plan, int& error);

}  // namespace tarnwall::platform::hostsm
