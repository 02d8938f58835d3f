// A service's registration: its program's path and its configuration, the
// two files of its folder among the registrations (HostServiceManager.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/Result.h"
#include "platform/ServiceManager.h"

namespace tarnwall::platform::hostsm {

// The registered program; nullopt when the folder holds no registration.
std::optional<std::filesystem::path> ReadRegistration(const std::filesystem::path& registrationDir);
// Writes the program's absolute path (0644, replaced atomically).
Result WriteRegistration(const std::filesystem::path& registrationDir, const std::filesystem::path& binary);

// The configuration file: one setting a line, texts in UTF-8 to the end of
// their line (a line break in a text becomes a space).
//   start_type <n>
//   reset_period <seconds>
//   non_crash <0|1>
//   action <type> <delay ms>      (one line per failure action, in order)
//   display_name <text>
//   description <text>
std::string ConfigText(const ServiceConfig& config);
// Nullopt when the registration was never configured.
std::optional<ServiceConfig> ReadConfig(const std::filesystem::path& registrationDir);
Result WriteConfig(const std::filesystem::path& registrationDir, const ServiceConfig& config);

// Whether the configuration restarts the service after any failure.
bool HasRestartAction(const std::optional<ServiceConfig>& config);

}  // namespace tarnwall::platform::hostsm
