// What the main window needs from outside the process: the service manager,
// the rights of the process, the modal boxes and the statistics request.
// main() hands the system's implementations over; tests hand doubles. Every
// member must be set.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/ApiClient.h"
#include "panel/Dialogs.h"
#include "platform/Privileges.h"
#include "platform/ServiceManager.h"

namespace tarnwall::panel {

// The statistics GET (tarnwall::StatisticsRequest): called on a background
// thread of its own per refresh, so it must be safe to call from any thread.
using StatisticsFetch =
    std::function<std::optional<Response>(const std::string& baseAddress, const std::string& pathSuffix)>;

struct PanelServices {
  std::unique_ptr<platform::ServiceManagerClient> serviceManager;
  std::unique_ptr<platform::Privileges> privileges;
  std::unique_ptr<Dialogs> dialogs;
  StatisticsFetch statistics;
};

// The running system's service manager and rights, and the real boxes.
PanelServices SystemPanelServices();

}  // namespace tarnwall::panel
