// The host service manager: the Linux stand-in for the service control
// manager, shared by its client (ServiceManager.h) and its dispatcher
// (ServiceDispatcher.h). There is no daemon: the state lives in two
// directories and the running service serves its own control socket
// (README.md beside this file: what it models and how).
//
// Registrations (kept across reboots; TARNWALL_SM_DIR moves them), one folder
// per service:
//   <dir>/<name>/binary      the program's absolute path (0644)
//   <dir>/<name>/config      start type, display name, description and the
//                            failure actions the supervisor applies (0644)
// Runtime state (emptied at boot; TARNWALL_SM_RUN_DIR moves it, and without
// it a TARNWALL_SM_DIR holds both), one folder per service:
//   <run>/<name>/status      status record: the seven fields, the process id
//                            and the process start time, replaced atomically
//   <run>/<name>/control     control socket of the running service (0600)
//   <run>/<name>/lock        serialises starts and restarts (0600)
//   <run>/<name>/supervisor  the supervisor's record: who watches, and
//                            whether a restart is pending (0644)
// Every folder is root's and 0755, so any user can query but only root can
// start, stop, create or delete; a start first checks that nobody else could
// have changed what it runs (CheckTrustedPath).
//
// Hand-shake: a started program finds its service name in
// TARNWALL_SM_SERVICE, the two directories in TARNWALL_SM_DIR and
// TARNWALL_SM_RUN_DIR, and, when the supervisor starts it again after
// unexpected ends, how many in a row in TARNWALL_SM_RESTARTS.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Result.h"
#include "platform/ServiceManager.h"

namespace tarnwall::platform::hostsm {

inline constexpr const char* kDirectoryVariable = "TARNWALL_SM_DIR";
inline constexpr const char* kRuntimeVariable = "TARNWALL_SM_RUN_DIR";
inline constexpr const char* kHandshakeVariable = "TARNWALL_SM_SERVICE";
inline constexpr const char* kRestartsVariable = "TARNWALL_SM_RESTARTS";
inline constexpr const char* kDefaultDirectory = "/var/lib/tarnwall/services";
inline constexpr const char* kDefaultRuntimeDirectory = "/run/tarnwall/services";
inline constexpr const char* kRegistrationFile = "binary";
inline constexpr const char* kStatusFile = "status";
inline constexpr const char* kControlSocket = "control";
inline constexpr const char* kLockFile = "lock";
inline constexpr const char* kConfigFile = "config";
inline constexpr const char* kSupervisorFile = "supervisor";

// The registrations' directory: TARNWALL_SM_DIR when set and not empty, else
// the default.
std::filesystem::path StateDirectory();
// The runtime state's directory: TARNWALL_SM_RUN_DIR when set and not empty,
// else TARNWALL_SM_DIR when set and not empty, else the default.
std::filesystem::path RuntimeDirectory();

// A service name is one path component of at most 256 characters from
// [A-Za-z0-9_.-], not starting with a dot; anything else could change the
// path it names.
bool ValidServiceName(const std::u16string& name);
std::string NarrowName(const std::u16string& name);  // for valid names only

struct StatusRecord {
  ServiceStatus status;
  std::uint32_t processId = 0;
  std::uint64_t processStartTime = 0;  // clock ticks after boot, /proc/<pid>/stat
};

// What /proc/<pid>/stat says of a process that the manager needs.
struct ProcessState {
  char state = 0;               // field 3: R, S, D, Z, ...
  std::uint64_t flags = 0;      // field 9: the kernel's PF_* flags
  std::uint64_t startTime = 0;  // field 22: clock ticks after boot
  // Gone, or on its way out: a zombie, or a process whose exit has begun
  // (killed, it may take long to release what it held) runs nothing more.
  bool Ending() const;
};
// Parses the text of /proc/<pid>/stat; false when it is not one. Allocates
// nothing, so the supervisor may call it after a fork.
bool ParseProcessState(const char* text, std::size_t size, ProcessState& out);

// Start time of a live process; nullopt when it is gone or ending (see
// ProcessState::Ending), so a reused process id never passes for the
// recorded process and a dying one does not keep a start out.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);
// Whether the process still exists at all, ending or not, with that start
// time.
bool ProcessExists(pid_t pid, std::uint64_t startTime);

// Reads the record; nullopt when there is none or it is malformed.
std::optional<StatusRecord> ReadStatusRecord(const std::filesystem::path& serviceDir);

// Writes the record under a temporary name and renames it over the old one,
// so that a reader sees either the old record or the new one.
Result WriteStatusRecord(const std::filesystem::path& serviceDir, const StatusRecord& record);

// What a query reports: the record while its process lives; SERVICE_STOPPED
// when there is no record or its process has gone (with ERROR_PROCESS_ABORTED
// as exit code when it went without reporting SERVICE_STOPPED).
ServiceStatus EffectiveStatus(const std::optional<StatusRecord>& record, std::uint32_t* livePid);

// The supervisor's record: its process, what it does, and the failures in a
// row it has seen. One line of numbers, replaced atomically.
enum class SupervisorPhase : std::uint32_t { kWatching = 1, kRestartPending = 2 };
struct SupervisorRecord {
  std::uint32_t processId = 0;
  std::uint64_t processStartTime = 0;
  SupervisorPhase phase = SupervisorPhase::kWatching;
  std::uint32_t failures = 0;
  std::uint32_t delayMs = 0;  // of the pending restart
};
std::optional<SupervisorRecord> ReadSupervisorRecord(const std::filesystem::path& runtimeDir);
// The record while its supervisor lives; nullopt otherwise.
std::optional<SupervisorRecord> LiveSupervisor(const std::filesystem::path& runtimeDir);

// Control socket messages, native byte order. The dispatcher answers a
// request first with kControlTaken, once it has read the code and before
// the handler runs, then with the reply. A client that gave up before the
// first byte has withdrawn the control: the dispatcher sees its end of the
// connection shut and drops the code unanswered.
inline constexpr std::uint8_t kControlTaken = 1;
struct ControlRequest {
  std::uint32_t control;
};
struct ControlReply {
  std::uint32_t result;
  std::uint32_t fields[7];
};

ServiceStatus FromFields(const std::uint32_t (&fields)[7]);
void ToFields(const ServiceStatus& status, std::uint32_t (&fields)[7]);

}  // namespace tarnwall::platform::hostsm
