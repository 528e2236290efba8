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

}  // namespace
}  // namespace kovra
