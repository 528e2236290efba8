#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace kovra::platform {
namespace {

TEST(Status, OkHoldsNoErrorAndSaysOk) {
  const Status status;
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.error_number(), 0);
  EXPECT_EQ(status.what(), "");
  EXPECT_EQ(status.ToString(), "OK");
  EXPECT_EQ(sizeof(Status), sizeof(std::shared_ptr<int>));  // nothing more than one empty pointer
}

TEST(Status, FailedCarriesWhatFailedAndTheSystemsText) {
  errno = ENOENT;
  const Status status = Status::FromErrno("open Config/Kovra.ini");
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error_number(), ENOENT);
  EXPECT_EQ(status.what(), "open Config/Kovra.ini");
  EXPECT_EQ(status.SystemText(), std::strerror(ENOENT));
  EXPECT_EQ(status.ToString(), std::string("open Config/Kovra.ini: ") + std::strerror(ENOENT));

  const Status copy = status;
  EXPECT_EQ(copy.ToString(), status.ToString());
}

TEST(Status, ToStringLeavesOutAnEmptyPart) {
  EXPECT_EQ(Status::Failed(0, "no listening port").ToString(), "no listening port");
  EXPECT_EQ(Status::Failed(EACCES).ToString(), std::strerror(EACCES));
}

TEST(Status, AFailureWithoutErrnoNeverReadsAsOk) {
  errno = 0;
  const Status status = Status::FromErrno("read");
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error_number(), EIO);
}

}  // namespace
}  // namespace kovra::platform
