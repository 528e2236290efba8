/*
 * Checks Status and StatusOr: an empty Status is OK, a failure keeps its error number and the text
 * of what failed, and ToString joins the non-empty parts. It also uses AllocationCounter to check
 * that literal texts never allocate and that a text made at run time is allocated once and then
 * shared by every copy.
 */
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/tests/allocation_counter.h"

namespace kovra::platform {
namespace {

TEST(Status, OkHoldsNoErrorAndSaysOk) {
  const Status status;
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.error_number(), 0);
  EXPECT_EQ(status.what(), "");
  EXPECT_EQ(status.ToString(), "OK");
  // Status must be no bigger than one shared pointer, so an OK status costs nothing beyond a null
  // pointer.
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

// A failure made from errno must never read as OK, even when errno is zero.
TEST(Status, AFailureWithoutErrnoNeverReadsAsOk) {
  errno = 0;
  const Status status = Status::FromErrno("read");
  EXPECT_FALSE(status.ok());
  // With errno at 0, FromErrno falls back to EIO.
  EXPECT_EQ(status.error_number(), EIO);
}

// Expected failures on hot paths (a missing file probed for) are made with a literal text: making,
// copying, moving and reading one allocates nothing. A text made at run time is copied once.
TEST(Status, AFailureWithALiteralTextDoesNotAllocate) {
  errno = ENOENT;
  testing_support::AllocationCounter counter;
  Status failed = Status::FromErrno("stat");
  Status copy = failed;
  // The status moved from reads as OK afterwards, which as_made checks through failed.ok().
  Status moved = std::move(failed);
  Status empty_text = Status::Failed(EACCES);
  // The results are gathered into as_made and only checked after the count is read, so the checks'
  // own work stays out of the counted span.
  const bool as_made = copy.error_number() == ENOENT && copy.what() == "stat" && moved.what() == "stat" &&
                       !moved.ok() && failed.ok() && empty_text.what().empty() && !empty_text.ok();
  StatusOr<int> no_value = Status::Failed(ENOENT, "open");
  // A StatusOr built from an OK status holds neither a value nor a failure; the next lines expect
  // it to report "no value" with EINVAL.
  StatusOr<int> empty_status = Status();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(as_made);
  EXPECT_EQ(no_value.status().what(), "open");
  EXPECT_EQ(empty_status.status().ToString(), std::string("no value: ") + std::strerror(EINVAL));
}

TEST(Status, ARunTimeTextIsCopiedOnceAndSharedByCopies) {
  std::string path = "/srv/a-path-long-enough-to-live-outside-the-string-object/index.html";
  testing_support::AllocationCounter counter;
  const Status failed = Status::Failed(ENOENT, "open " + path);
  const std::size_t made = counter.count();
  EXPECT_GT(made, 0u);  // the counter sees allocations
  path.assign(path.size(), 'x');  // the caller's text may change afterwards
  Status copy = failed;
  Status assigned;
  assigned = copy;
  EXPECT_EQ(counter.count(), made);
  // The copy still reads the old path after the caller's string was overwritten, so the text was
  // copied once when the failure was made.
  EXPECT_EQ(assigned.what(), "open /srv/a-path-long-enough-to-live-outside-the-string-object/index.html");
  EXPECT_EQ(assigned.error_number(), ENOENT);
}

}  // namespace
}  // namespace kovra::platform
