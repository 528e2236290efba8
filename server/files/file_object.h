// FileObject: the server's thin, move-only wrapper of one file descriptor.
//
// Access modes of Open (default 3):
//   1 read, existing only        2 write, existing only        3 read+write, existing only
//   4 read+write, truncated or created   5 write, opened or created   6 read+write, opened or created
//   any other number: no access; below 4 opens an existing file only, above 4 opens or creates.
// Share modes (1 others read+write, 2 write only, 3 read only, 4 nothing) are accepted, but
// Linux has no mandatory sharing, so they do not refuse other openers.
// Every descriptor is opened close-on-exec. The size is taken when the descriptor is attached and
// is not updated by writes. Reads and writes loop over short transfers. Not thread-safe: one owner.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace kovra {

struct SystemTime {  // a calendar time in UTC, as the file times are reported
  uint16_t year = 0, month = 0, day_of_week = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
};

// A file time as stat reports it (st_mtim, say) as a calendar time in UTC. False, time untouched,
// when it has none.
bool FileTimeToSystemTime(const struct timespec& file_time, SystemTime& time);

class FileObject {
 public:
  static constexpr int kNoHandle = -1;

  FileObject() = default;
  ~FileObject() = default;  // closes a descriptor that is still attached
  FileObject(FileObject&& other) noexcept;
  FileObject& operator=(FileObject&& other) noexcept;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  // Opens path, closing a descriptor the object still holds; returns the new descriptor, or kNoHandle
  // on failure (size then keeps its value). A directory opens only with directory set (read access).
  // Opening never waits (a FIFO without a writer opens at once).
  int Open(const std::string& path, int access_mode = 3, int share_mode = 1, bool directory = false);
  int GetHandle() const { return handle_.get(); }
  bool IsOpen() const { return handle_.valid(); }
  // Takes ownership of a descriptor the caller opened and reads its size.
  void Attach(int handle);
  // Gives the descriptor up without closing it; the object is empty afterwards.
  int Detach();
  // 1 when a descriptor was closed, else 0 (also for a second Close).
  int Close();

  int64_t SeekCurrent();
  // origin 1 start, 2 end, 3 current position; returns the new position, 0 when the move fails.
  int64_t Seek(int origin, int64_t distance);
  int64_t GetSize() const { return size_; }
  // Up to n bytes from the current position (n 0: size minus the current position).
  std::string Read(int64_t n = 0);
  // 1 when every byte was written and there was at least one, else 0.
  int Write(std::string_view bytes);

 private:
  void ReadSize();
  platform::UniqueFd handle_;
  int64_t size_ = 0;
};

}  // namespace kovra
