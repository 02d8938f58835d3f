// Runs a clean-up on every way out of a scope, so that it is written once
// rather than before each return. The clean-up must not throw; Dismiss()
// keeps it from running (the work succeeded and its result is kept).
#pragma once

#include <utility>

namespace tarnwall::platform {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F cleanUp) noexcept : cleanUp(std::move(cleanUp)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed) cleanUp();
  }

  void Dismiss() noexcept { armed = false; }

 private:
  F cleanUp;
  bool armed = true;
};

}  // namespace tarnwall::platform
