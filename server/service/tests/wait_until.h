// Polling helper for tests that watch other processes: no test asserts on timing, only on what
// eventually happens within a generous limit.
#pragma once

#include <chrono>
#include <thread>

namespace kovra::testing {

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kovra::testing
