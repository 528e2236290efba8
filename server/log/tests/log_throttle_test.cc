#include "server/log/log_throttle.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(LogThrottle, OnceAnIntervalCountingWhatWasLeftOut) {
  LogThrottle throttle(60);
  uint64_t suppressed = 99;
  EXPECT_TRUE(throttle.Allow(1000, suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_FALSE(throttle.Allow(1000, suppressed));
  EXPECT_FALSE(throttle.Allow(1059, suppressed));
  EXPECT_TRUE(throttle.Allow(1060, suppressed));
  EXPECT_EQ(suppressed, 2u);
  EXPECT_FALSE(throttle.Allow(1061, suppressed));
  EXPECT_TRUE(throttle.Allow(5000, suppressed));
  EXPECT_EQ(suppressed, 1u);
}

TEST(LogThrottlesByCause, EachStepAndReasonHasItsOwnInterval) {
  LogThrottlesByCause throttles(2);
  uint64_t suppressed = 0;
  EXPECT_TRUE(throttles.For(0, 28).Allow(1000, suppressed));   // creating: no space
  EXPECT_FALSE(throttles.For(0, 28).Allow(1001, suppressed));
  EXPECT_TRUE(throttles.For(0, 2).Allow(1001, suppressed));    // creating: no such folder
  EXPECT_TRUE(throttles.For(1, 28).Allow(1001, suppressed));   // writing: no space
  // Numbers the table has no row for share one throttle rather than reach outside it.
  EXPECT_TRUE(throttles.For(1, 100000).Allow(1001, suppressed));
  EXPECT_FALSE(throttles.For(1, -1).Allow(1001, suppressed));
  EXPECT_FALSE(throttles.For(7, 28).Allow(1001, suppressed));  // an unknown step counts as the first
}

}  // namespace
}  // namespace kovra
