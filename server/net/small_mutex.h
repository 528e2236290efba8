// A mutex of four bytes for state that every connection carries: critical sections are a few
// instructions long and rarely contended, and an idle connection should stay small.
#pragma once

#include <atomic>

namespace kovra::net {

class SmallMutex {
 public:
  void lock() {
    int expected = kUnlocked;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) return;
    // Contended: mark it so, and sleep on the word until an unlock wakes us.
    if (expected != kContended) expected = state_.exchange(kContended, std::memory_order_acquire);
    while (expected != kUnlocked) {
      state_.wait(kContended, std::memory_order_relaxed);
      expected = state_.exchange(kContended, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state_.exchange(kUnlocked, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr int kUnlocked = 0;
  static constexpr int kLocked = 1;
  static constexpr int kContended = 2;
  std::atomic<int> state_{kUnlocked};
};

}  // namespace kovra::net
