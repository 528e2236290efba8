/*
 * Checks OsErrorText: known error numbers give the system's message followed by CR LF, numbers
 * with no message give an empty string, and for every number from 0 to 199 the text stays within
 * 259 characters.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kovra::platform {
namespace {

TEST(OsErrorText, IsTheSystemTextWithCrLf) {
  EXPECT_EQ(OsErrorText(ENOENT), "No such file or directory\r\n");
  EXPECT_EQ(OsErrorText(EACCES), "Permission denied\r\n");
}

TEST(OsErrorText, IsEmptyForNumbersWithoutText) {
  EXPECT_EQ(OsErrorText(-1), "");
  EXPECT_EQ(OsErrorText(99999), "");
}

TEST(OsErrorText, NeverExceeds259Characters) {
  for (int number = 0; number < 200; ++number) {
    const std::string text = OsErrorText(number);
    EXPECT_LE(text.size(), 259u) << number;
    if (!text.empty()) {
      EXPECT_TRUE(text.ends_with("\r\n")) << number;
    }
  }
}

}  // namespace
}  // namespace kovra::platform
