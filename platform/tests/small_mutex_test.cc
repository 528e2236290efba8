#include "platform/small_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kovra::platform {
namespace {

// Threads that take the lock (the recursive one twice, nested) never lose an increment, and a
// holder taking it again does not deadlock.
template <typename Mutex>
void ExpectExclusive(int nesting) {
  Mutex mutex;
  long counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard outer(mutex);
        if (nesting > 1) {
          if constexpr (std::is_same_v<Mutex, SmallRecursiveMutex>) {
            std::lock_guard inner(mutex);
            ++counter;
            continue;
          }
        }
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(SmallMutexTest, ExcludesOtherThreads) { ExpectExclusive<SmallMutex>(1); }

TEST(SmallMutexTest, RecursiveOneIsTakenAgainByItsHolderAndExcludesOthers) {
  ExpectExclusive<SmallRecursiveMutex>(2);
}

}  // namespace
}  // namespace kovra::platform
