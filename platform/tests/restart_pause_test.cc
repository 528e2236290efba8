/*
 * Checks RestartPause's doubling pauses and their cap at 60, that Reset starts the count again
 * from zero, and the ten-second boundary of EndedDuringStartUp.
 */
#include "platform/restart_pause.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovra::platform {
namespace {

TEST(RestartPauseTest, DoublesFromOneSecondToAMinuteAndBeginsAnewAfterALongerRun) {
  RestartPause pause;
  EXPECT_EQ(pause.Current().count(), 0);
  std::vector<long> pauses;
  for (int end = 0; end < 8; ++end) pauses.push_back(pause.AfterEarlyEnd().count());
  // Doubling 32 would give 64, so from the seventh early end on the pause stays at 60.
  EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
  pause.Reset();
  EXPECT_EQ(pause.Current().count(), 0);
  EXPECT_EQ(pause.AfterEarlyEnd().count(), 1);
  EXPECT_TRUE(EndedDuringStartUp(std::chrono::milliseconds(9999)));
  EXPECT_FALSE(EndedDuringStartUp(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kovra::platform
