/*
 * Checks that the executable's path equals the resolved /proc/self/exe, that its name is the test
 * binary's, and that the directory and the name join with one slash into the path.
 */
#include "platform/process_paths.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace kovra::platform {
namespace {

TEST(ProcessPaths, DescribeTheRunningExecutable) {
  char resolved[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", resolved), nullptr);
  EXPECT_EQ(ExecutablePath(), resolved);
  EXPECT_EQ(ExecutableFileName(), "platform_tests");
  EXPECT_EQ(ExecutableDirectory() + "/" + ExecutableFileName(), ExecutablePath());
  EXPECT_FALSE(ExecutableDirectory().ends_with("/"));
}

}  // namespace
}  // namespace kovra::platform
