// Runs a clean-up on every way out of a scope, so that it is written once
// rather than before each return. The clean-up must not throw.
#pragma once

#include <utility>

namespace tarnwall::platform {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F cleanUp) noexcept : cleanUp(std::move(cleanUp)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { cleanUp(); }

 private:
  F cleanUp;
};

}  // namespace tarnwall::platform
