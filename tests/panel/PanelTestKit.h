// Builds the panel's window on doubles: a service manager with the
// protection service installed, the process rights and the modal boxes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "panel/PanelServices.h"
#include "tests/support/FakePanelDialogs.h"
#include "tests/support/FakePrivileges.h"
#include "tests/support/FakeServiceManager.h"

namespace tarnwall::testing {

inline const std::u16string kServiceName = u"Tarnwall";

// The statistics request answered without a network: every call recorded,
// the answer scripted (a reply with an empty body unless set). Any thread.
struct FakeStatistics {
  std::mutex mutex;
  std::optional<Response> answer = Response{200, ""};
  std::vector<std::pair<std::string, std::string>> calls;  // base address, path suffix

  std::size_t Calls() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::pair<std::string, std::string> LastCall() {
    std::lock_guard lock(mutex);
    return calls.back();
  }
};

struct PanelDoubles {
  std::shared_ptr<FakeServiceManager::State> manager = std::make_shared<FakeServiceManager::State>();
  std::shared_ptr<FakePrivileges::State> privileges = std::make_shared<FakePrivileges::State>();
  std::shared_ptr<FakePanelDialogs::State> dialogs = std::make_shared<FakePanelDialogs::State>();
  std::shared_ptr<FakeStatistics> statistics = std::make_shared<FakeStatistics>();

  panel::PanelServices Services() const {
    return panel::PanelServices{
        std::make_unique<FakeServiceManager>(manager), std::make_unique<FakePrivileges>(privileges),
        std::make_unique<FakePanelDialogs>(dialogs),
        [fake = statistics](const std::string& base, const std::string& suffix) {
          std::lock_guard lock(fake->mutex);
          fake->calls.emplace_back(base, suffix);
          return fake->answer;
        }};
  }
};

}  // namespace tarnwall::testing
