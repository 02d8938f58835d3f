// A privileges double: a fixed administrator answer and a recorded, scripted
// elevated restart whose later outcome the test sets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Privileges.h"

namespace tarnwall::test {

class FakePrivileges final : public platform::Privileges {
 public:
  struct Restart {
    std::u16string path;
    std::vector<std::u16string> arguments;
  };
  struct State {
    bool administrator = false;
    platform::Result restartResult = platform::kSuccess;
    // What RestartFailure answers after a started restart (nullopt: the
    // helper still asks, or the program runs).
    std::optional<platform::Result> failure;
    std::vector<Restart> restarts;  // one per request
    // What OpenAsLoggedOnUser answers, and the addresses it was given.
    platform::Result openResult = platform::kCallNotImplemented;
    std::vector<std::string> opened;
  };

  explicit FakePrivileges(std::shared_ptr<State> state) : state(std::move(state)) {}

  bool IsAdministrator() override { return state->administrator; }
  platform::Result RestartElevated(const std::u16string& path, const std::vector<std::u16string>& arguments) override {
    state->restarts.push_back({path, arguments});
    return state->restartResult;
  }
  std::optional<platform::Result> RestartFailure() override { return state->failure; }
  platform::Result OpenAsLoggedOnUser(const std::string& url) override {
    state->opened.push_back(url);
    return state->openResult;
  }

 private:
  std::shared_ptr<State> state;
};

}  // namespace tarnwall::test
