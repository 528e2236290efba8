/*
 * Checks UniqueFd's ownership of a descriptor: it closes on destruction, reset and Close, it moves
 * and releases without closing, and Duplicate makes an independent descriptor with close-on-exec
 * set, reporting EBADF when empty. Descriptors are opened on /dev/null.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace kovra::platform {
namespace {

// F_GETFD fails with -1 on a descriptor that is not open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionAndReset) {
  int first = -1;
  {
    UniqueFd owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
    first = owner.get();
    ASSERT_TRUE(owner.valid());
    // The new descriptor is opened while first is still held, so it gets a different number; first
    // can only read as closed if reset closed it.
    owner.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(IsOpen(first));
    first = owner.get();
  }
  EXPECT_FALSE(IsOpen(first));
}

TEST(UniqueFd, MovesAndReleasesWithoutClosing) {
  UniqueFd owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int fd = owner.get();
  UniqueFd moved(std::move(owner));
  EXPECT_FALSE(owner.valid());
  EXPECT_EQ(moved.get(), fd);
  UniqueFd assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.get(), fd);
  EXPECT_EQ(assigned.release(), fd);
  EXPECT_EQ(assigned.get(), -1);
  EXPECT_TRUE(IsOpen(fd));
  close(fd);
}

TEST(UniqueFd, CloseReportsAndEmpties) {
  UniqueFd owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int fd = owner.get();
  EXPECT_TRUE(owner.Close().ok());
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(owner.Close().ok());  // nothing held: nothing to fail
  // A negative descriptor is stored as -1.
  EXPECT_EQ(UniqueFd(-5).get(), -1);
}

TEST(UniqueFd, DuplicateOwnsItsOwnDescriptorOrSaysWhyNot) {
  UniqueFd owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
  StatusOr<UniqueFd> copy = owner.Duplicate();
  ASSERT_TRUE(copy.ok()) << copy.status().ToString();
  EXPECT_NE(copy.value().get(), owner.get());
  // The duplicate carries FD_CLOEXEC and no other descriptor flag.
  EXPECT_EQ(fcntl(copy.value().get(), F_GETFD), FD_CLOEXEC);
  owner.reset();
  EXPECT_TRUE(IsOpen(copy.value().get()));  // the copy lives on without the original
  // Duplicating an empty owner fails with EBADF and no descriptor.
  EXPECT_EQ(owner.Duplicate().status().error_number(), EBADF);
}

}  // namespace
}  // namespace kovra::platform
