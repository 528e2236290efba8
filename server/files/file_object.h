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

// Failures are told through Status with the system's error number: EBADF when no descriptor is
// held, EINVAL for an argument the call cannot take.
class FileObject {
 public:
  FileObject() = default;
  ~FileObject() = default;  // closes a descriptor that is still attached
  FileObject(FileObject&& other) noexcept;
  FileObject& operator=(FileObject&& other) noexcept;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  // Opens path, closing a descriptor the object still holds; on failure ("open <path>") no
  // descriptor is held and the size keeps its value. A directory opens only with directory set
  // (read access). Opening never waits (a FIFO without a writer opens at once).
  platform::Status Open(const std::string& path, int access_mode = 3, int share_mode = 1, bool directory = false);
  // The descriptor, or -1 when none is held.
  int GetHandle() const { return handle_.get(); }
  bool IsOpen() const { return handle_.valid(); }
  // Takes over a descriptor and reads its size.
  void Attach(platform::UniqueFd handle);
  // Gives the descriptor up without closing it; the object is empty afterwards.
  platform::UniqueFd Detach();
  // Closes the descriptor; failed with EBADF when none was held (also for a second Close), or with
  // close's error number. The object is empty afterwards either way.
  platform::Status Close();

  platform::StatusOr<int64_t> SeekCurrent();
  // origin 1 start, 2 end, 3 current position; the new position.
  platform::StatusOr<int64_t> Seek(int origin, int64_t distance);
  int64_t GetSize() const { return size_; }
  // Up to n bytes from the current position (n 0: size minus the current position); fewer at the
  // end of the file. A read error fails the whole call.
  platform::StatusOr<std::string> Read(int64_t n = 0);
  // Every byte, or failed; writing nothing fails (EINVAL).
  platform::Status Write(std::string_view bytes);

 private:
  void ReadSize();
  platform::UniqueFd handle_;
  int64_t size_ = 0;
};

}  // namespace kovra
