// UniqueFd: the one owner of a file descriptor. Move-only; closes the descriptor it holds when it
// is destroyed or reset. One owner thread at a time, like the descriptor itself.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/status.h"

namespace kovra::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the owner is empty afterwards.
  int release() { return std::exchange(fd_, -1); }
  // A second descriptor of the same open file (close-on-exec), with an owner of its own; failed
  // when none is held (EBADF) or the system refuses one.
  StatusOr<UniqueFd> Duplicate() const;
  // Closes the descriptor held (if any) and takes fd in its place.
  void reset(int fd = -1) {
    const int previous = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (previous >= 0) ::close(previous);
  }
  // Closes now; failed with close's error number (a deferred write error shows only here). The
  // descriptor is released either way: close never leaves it open.
  Status Close() {
    const int previous = release();
    if (previous < 0 || ::close(previous) == 0) return Status();
    return Status::FromErrno("close");
  }

 private:
  int fd_ = -1;
};

inline StatusOr<UniqueFd> UniqueFd::Duplicate() const {
  if (fd_ < 0) return Status::Failed(EBADF, "duplicate");
  UniqueFd copy(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return Status::FromErrno("duplicate");
  return copy;
}

}  // namespace kovra::platform
