// Waiting for another thread or process to do something: polls `condition`
// until it holds or `limit` has passed, and says whether it held. The limit
// is a generous bound for a loaded machine, never a figure a test checks.
#pragma once

#include <chrono>
#include <thread>

namespace tarnwall::test {

template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnwall::test
