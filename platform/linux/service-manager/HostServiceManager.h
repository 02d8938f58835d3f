// The host service manager: the Linux stand-in for the service control
// manager, shared by its client (ServiceManager.h) and its dispatcher
// (ServiceDispatcher.h). There is no daemon: the state lives in a directory
// and the running service serves its own control socket (README.md beside
// this file: what it models and how).
//
// State directory (fixed default, moved by TARNWALL_SM_DIR), one folder per
// service:
//   <dir>/<name>/binary   registration: the program's absolute path (0644)
//   <dir>/<name>/status   status record: the seven fields, the process id and
//                         the process start time, replaced atomically (0644)
//   <dir>/<name>/control  control socket of the running service (root, 0600)
//   <dir>/<name>/lock     serialises starts (root, 0600)
//   <dir>/<name>/config   start type, display name, description and the
//                         failure actions the supervisor applies (0644)
// The folders are root's and 0755, so any user can query but only root can
// start, stop, create or delete.
//
// Hand-shake: a started program finds its service name in
// TARNWALL_SM_SERVICE and the state directory in TARNWALL_SM_DIR.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Result.h"
#include "platform/ServiceManager.h"

namespace tarnwall::platform::hostsm {

inline constexpr const char* kDirectoryVariable = "TARNWALL_SM_DIR";
inline constexpr const char* kHandshakeVariable = "TARNWALL_SM_SERVICE";
inline constexpr const char* kDefaultDirectory = "/run/tarnwall/services";
inline constexpr const char* kRegistrationFile = "binary";
inline constexpr const char* kStatusFile = "status";
inline constexpr const char* kControlSocket = "control";
inline constexpr const char* kLockFile = "lock";
inline constexpr const char* kConfigFile = "config";

// The state directory: TARNWALL_SM_DIR when set and not empty, else the
// default.
std::filesystem::path StateDirectory();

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

// Start time of a live process; nullopt when it is gone (or a zombie), so a
// reused process id never passes for the recorded process.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

// Reads the record; nullopt when there is none or it is malformed.
std::optional<StatusRecord> ReadStatusRecord(const std::filesystem::path& serviceDir);

// Writes the record under a temporary name and renames it over the old one,
// so that a reader sees either the old record or the new one.
Result WriteStatusRecord(const std::filesystem::path& serviceDir, const StatusRecord& record);

// What a query reports: the record while its process lives; SERVICE_STOPPED
// when there is no record or its process has gone (with ERROR_PROCESS_ABORTED
// as exit code when it went without reporting SERVICE_STOPPED).
ServiceStatus EffectiveStatus(const std::optional<StatusRecord>& record, std::uint32_t* livePid);

// Control socket messages, native byte order.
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
