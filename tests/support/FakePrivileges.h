// A privileges double: a fixed administrator answer and a recorded, scripted
// elevated restart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Privileges.h"

namespace tarnwall::testing {

class FakePrivileges final : public platform::Privileges {
 public:
  struct State {
    bool administrator = false;
    platform::Result restartResult = platform::kSuccess;
    std::vector<std::u16string> restarts;  // paths, one per request
  };

  explicit FakePrivileges(std::shared_ptr<State> state) : state(std::move(state)) {}

  bool IsAdministrator() override { return state->administrator; }
  platform::Result RestartElevated(const std::u16string& path) override {
    state->restarts.push_back(path);
    return state->restartResult;
  }

 private:
  std::shared_ptr<State> state;
};

}  // namespace tarnwall::testing
