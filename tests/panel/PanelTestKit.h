// Builds the panel's window on doubles: a service manager with the
// protection service installed, the process rights and the modal boxes.
#pragma once

#include <memory>

#include "panel/PanelServices.h"
#include "tests/support/FakePanelDialogs.h"
#include "tests/support/FakePrivileges.h"
#include "tests/support/FakeServiceManager.h"

namespace tarnwall::testing {

inline const std::u16string kServiceName = u"Tarnwall";

struct PanelDoubles {
  std::shared_ptr<FakeServiceManager::State> manager = std::make_shared<FakeServiceManager::State>();
  std::shared_ptr<FakePrivileges::State> privileges = std::make_shared<FakePrivileges::State>();
  std::shared_ptr<FakePanelDialogs::State> dialogs = std::make_shared<FakePanelDialogs::State>();

  panel::PanelServices Services() const {
    return panel::PanelServices{std::make_unique<FakeServiceManager>(manager),
                                std::make_unique<FakePrivileges>(privileges),
                                std::make_unique<FakePanelDialogs>(dialogs)};
  }
};

}  // namespace tarnwall::testing
