/*
 * Bundles the system-backed services that the window takes ownership of; the renderer replaces the
 * dialogs first.
 */
#include "panel/PanelServices.h"

namespace tarnwall::panel {

PanelServices SystemPanelServices() {
  return PanelServices{platform::MakeSystemServiceManagerClient(), platform::MakeSystemPrivileges(),
                       std::make_unique<MessageBoxDialogs>(), &StatisticsRequest};
}

}  // namespace tarnwall::panel
