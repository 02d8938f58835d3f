// What the main window needs from outside the process: the service manager,
// the rights of the process and the modal boxes. main() hands the system's
// implementations over; tests hand doubles.
#pragma once

#include <memory>

#include "panel/Dialogs.h"
#include "platform/Privileges.h"
#include "platform/ServiceManager.h"

namespace tarnwall::panel {

struct PanelServices {
  std::unique_ptr<platform::ServiceManagerClient> serviceManager;
  std::unique_ptr<platform::Privileges> privileges;
  std::unique_ptr<Dialogs> dialogs;
};

// The running system's service manager and rights, and the real boxes.
PanelServices SystemPanelServices();

}  // namespace tarnwall::panel
