#include "platform/linux/service-manager/Registration.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/Utf16Text.h"
#include "platform/linux/Errno.h"
#include "platform/linux/FdIo.h"
#include "platform/linux/service-manager/HostServiceManager.h"

namespace tarnwall::platform::hostsm {

std::optional<std::filesystem::path> ReadRegistration(const std::filesystem::path& registrationDir) {
  std::ifstream in(registrationDir / kRegistrationFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

Result WriteRegistration(const std::filesystem::path& registrationDir, const std::filesystem::path& binary) {
  return ResultFromErrno(ReplaceFile(registrationDir / kRegistrationFile, 0644, Durability::Synced, binary.native()));
}

std::string ConfigText(const ServiceConfig& c) {
  std::string text = "start_type " + std::to_string(c.startType) + "\nreset_period " +
                     std::to_string(c.resetPeriodSeconds) + "\nnon_crash " + (c.failureActionsOnNonCrash ? "1" : "0") +
                     "\n";
  for (const auto& a : c.actions) text += "action " + std::to_string(a.type) + " " + std::to_string(a.delayMs) + "\n";
  const auto line = [](std::u16string_view t) {
    std::string u = Utf16ToUtf8(t);
    std::replace(u.begin(), u.end(), '\n', ' ');
    return u;
  };
  return text + "display_name " + line(c.displayName) + "\ndescription " + line(c.description) + "\n";
}

std::optional<ServiceConfig> ReadConfig(const std::filesystem::path& registrationDir) {
  std::ifstream in(registrationDir / kConfigFile, std::ios::binary);
  if (!in) return std::nullopt;
  ServiceConfig c;
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    const auto number = [&value](std::size_t at = 0) {
      return static_cast<std::uint32_t>(std::strtoul(value.c_str() + at, nullptr, 10));
    };
    if (key == "start_type")
      c.startType = number();
    else if (key == "reset_period")
      c.resetPeriodSeconds = number();
    else if (key == "non_crash")
      c.failureActionsOnNonCrash = value == "1";
    else if (key == "action")
      c.actions.push_back({number(), number(value.find(' ') == std::string::npos ? value.size() : value.find(' '))});
    else if (key == "display_name")
      c.displayName = Utf8ToUtf16(value);
    else if (key == "description")
      c.description = Utf8ToUtf16(value);
  }
  return c;
}

Result WriteConfig(const std::filesystem::path& registrationDir, const ServiceConfig& config) {
  return ResultFromErrno(ReplaceFile(registrationDir / kConfigFile, 0644, Durability::Synced, ConfigText(config)));
}

bool HasRestartAction(const std::optional<ServiceConfig>& config) {
  return config && std::any_of(config->actions.begin(), config->actions.end(),
                               [](const ServiceRecoveryAction& a) { return a.type == kActionRestart; });
}

}  // namespace tarnwall::platform::hostsm
