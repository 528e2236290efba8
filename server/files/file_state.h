// Telling whether a file may have changed between two stats of it, for caches that keep what they
// read from a file as long as the file stands still.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace kovra {

// What a cache remembers of a file's stat: the same device, inode, size, modification and
// status-change time (in ns) mean the file has not been changed in between.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileState Of(const struct stat& info) {
    return FileState{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  bool Matches(const struct stat& info) const {
    auto same_time = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return device == info.st_dev && inode == info.st_ino && size == info.st_size && same_time(modified, info.st_mtim) &&
           same_time(changed, info.st_ctim);
  }
};

inline bool SameFileState(const struct stat& a, const struct stat& b) { return FileState::Of(a).Matches(b); }

// True when the file's times are too close to now for a later change to be sure to move them (the
// file system's clock is coarse), so what was read from it must not be kept.
inline bool ChangedRecently(const struct stat& info, int64_t racy_window_seconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t newest = info.st_mtim.tv_sec > info.st_ctim.tv_sec ? info.st_mtim.tv_sec : info.st_ctim.tv_sec;
  return newest > now.tv_sec - racy_window_seconds;
}

}  // namespace kovra
