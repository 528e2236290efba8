// Locks of a few bytes for state that every connection carries: critical sections are short and
// rarely contended, and an idle connection should stay small.
#pragma once

#include <atomic>
#include <cstdint>

namespace kovra::platform {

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

// A SmallMutex that the thread holding it may take again (unlocked as often as locked).
class SmallRecursiveMutex {
 public:
  void lock() {
    const uint32_t self = ThreadTag();
    // Only the holder ever finds its own tag here: the tag is set and cleared under the lock.
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    mutex_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  // Whether the calling thread holds the lock (at any depth): such a thread cannot wait for another
  // to take it.
  bool HeldByThisThread() const { return owner_.load(std::memory_order_relaxed) == ThreadTag(); }
  void unlock() {
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  // A number of the calling thread, never 0.
  static uint32_t ThreadTag() {
    static std::atomic<uint32_t> next{1};
    thread_local const uint32_t tag = next.fetch_add(1, std::memory_order_relaxed);
    return tag;
  }

  SmallMutex mutex_;
  uint32_t depth_ = 0;
  std::atomic<uint32_t> owner_{0};
};

}  // namespace kovra::platform
