#include "server/files/file_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/file_contents.h"

namespace kovra {
namespace {

constexpr int64_t kFirstReadChunk = 64 * 1024;

// Flags for an access mode. Unknown modes get no access (O_PATH): the descriptor can be queried but
// neither read nor written, as a handle opened without access rights.
int OpenFlagsFor(int access_mode) {
  switch (access_mode) {
    case 1: return O_RDONLY;
    case 2: return O_WRONLY;
    case 3: return O_RDWR;
    case 4: return O_RDWR | O_CREAT | O_TRUNC;
    case 5: return O_WRONLY | O_CREAT;
    case 6: return O_RDWR | O_CREAT;
    default: return O_PATH;
  }
}

// open(), tried again when a signal interrupts it.
platform::StatusOr<platform::UniqueFd> OpenNoRetry(const std::string& path, int flags) {
  for (;;) {
    platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.valid()) return fd;
    if (errno != EINTR) return platform::Status::FromErrno("open " + path);
  }
}

// A mode above 4 creates a missing file even without access rights.
platform::StatusOr<platform::UniqueFd> OpenWithoutAccess(const std::string& path, int access_mode) {
  platform::StatusOr<platform::UniqueFd> fd = OpenNoRetry(path, O_PATH);
  if (!fd.ok() && fd.status().error_number() == ENOENT && access_mode > 4) {
    // Created and closed at once; when this fails (another creator came first, or no right to
    // create), the second open below tells.
    platform::IgnoreFailure(OpenNoRetry(path, O_WRONLY | O_CREAT | O_EXCL).status());
    fd = OpenNoRetry(path, O_PATH);
  }
  return fd;
}

// Opening never blocks (a FIFO would wait for a writer); the descriptor is blocking afterwards.
platform::StatusOr<platform::UniqueFd> OpenFileDescriptor(const std::string& path, int access_mode, bool directory) {
  int flags = OpenFlagsFor(access_mode);
  if (flags == O_PATH) return OpenWithoutAccess(path, access_mode);
  platform::StatusOr<platform::UniqueFd> opened = OpenNoRetry(path, flags | O_NONBLOCK);
  if (!opened.ok() && opened.status().error_number() == EISDIR && directory) {
    opened = OpenNoRetry(path, O_RDONLY | O_DIRECTORY);
  }
  if (!opened.ok()) return opened;
  platform::UniqueFd fd = std::move(opened).value();
  struct stat info;
  if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode) && !directory) {
    return platform::Status::Failed(EISDIR, "open " + path);
  }
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  if (!directory) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

}  // namespace

FileObject::FileObject(FileObject&& other) noexcept
    : handle_(std::move(other.handle_)), size_(std::exchange(other.size_, 0)) {}

FileObject& FileObject::operator=(FileObject&& other) noexcept {
  if (this != &other) {
    handle_ = std::move(other.handle_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// The share mode has no effect here: Linux has no mandatory sharing.
platform::Status FileObject::Open(const std::string& path, int access_mode, int /*share_mode*/, bool directory) {
  handle_.reset();
  platform::StatusOr<platform::UniqueFd> opened = OpenFileDescriptor(path, access_mode, directory);
  if (!opened.ok()) return opened.status();
  handle_ = std::move(opened).value();
  ReadSize();
  return platform::Status();
}

void FileObject::Attach(platform::UniqueFd handle) {
  handle_ = std::move(handle);
  ReadSize();
}

platform::UniqueFd FileObject::Detach() {
  size_ = 0;
  return std::move(handle_);
}

// close() releases the descriptor even when it reports an error, so the object is empty either way.
platform::Status FileObject::Close() {
  if (!handle_.valid()) return platform::Status::Failed(EBADF, "close");
  return handle_.Close();
}

void FileObject::ReadSize() {
  struct stat info;
  if (handle_.valid() && ::fstat(handle_.get(), &info) == 0) size_ = info.st_size;
}

platform::StatusOr<int64_t> FileObject::Seek(int origin, int64_t distance) {
  int whence;
  switch (origin) {
    case 1: whence = SEEK_SET; break;
    case 2: whence = SEEK_END; break;
    case 3: whence = SEEK_CUR; break;
    default: return platform::Status::Failed(EINVAL, "seek");
  }
  if (!handle_.valid()) return platform::Status::Failed(EBADF, "seek");
  const off_t position = ::lseek(handle_.get(), static_cast<off_t>(distance), whence);
  if (position < 0) return platform::Status::FromErrno("seek");
  return static_cast<int64_t>(position);
}

platform::StatusOr<int64_t> FileObject::SeekCurrent() { return Seek(3, 0); }

platform::StatusOr<std::string> FileObject::Read(int64_t n) {
  if (!handle_.valid()) return platform::Status::Failed(EBADF, "read");
  if (n == 0) {
    platform::StatusOr<int64_t> position = SeekCurrent();
    if (!position.ok()) return position.status();
    n = size_ - position.value();
  }
  std::string bytes;
  if (n <= 0) return bytes;
  // Grow the buffer as bytes arrive, so a large n on a short file does not allocate n bytes.
  int64_t filled = 0;
  bytes.resize(static_cast<size_t>(std::min(n, kFirstReadChunk)));
  while (filled < n) {
    if (filled == static_cast<int64_t>(bytes.size()))
      bytes.resize(static_cast<size_t>(std::min(n, filled * 2)));
    const ssize_t got = ::read(handle_.get(), bytes.data() + filled, bytes.size() - static_cast<size_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return platform::Status::FromErrno("read");
    if (got == 0) break;
    filled += got;
  }
  bytes.resize(static_cast<size_t>(filled));
  return bytes;
}

platform::Status FileObject::Write(std::string_view bytes) {
  if (!handle_.valid()) return platform::Status::Failed(EBADF, "write");
  if (bytes.empty()) return platform::Status::Failed(EINVAL, "write");
  return platform::WriteAll(handle_.get(), bytes);
}

bool FileTimeToSystemTime(const struct timespec& file_time, SystemTime& time) {
  std::tm utc;
  if (::gmtime_r(&file_time.tv_sec, &utc) == nullptr) return false;
  time.year = static_cast<uint16_t>(utc.tm_year + 1900);
  time.month = static_cast<uint16_t>(utc.tm_mon + 1);
  time.day_of_week = static_cast<uint16_t>(utc.tm_wday);
  time.day = static_cast<uint16_t>(utc.tm_mday);
  time.hour = static_cast<uint16_t>(utc.tm_hour);
  time.minute = static_cast<uint16_t>(utc.tm_min);
  time.second = static_cast<uint16_t>(utc.tm_sec);
  time.milliseconds = static_cast<uint16_t>(file_time.tv_nsec / 1000000);
  return true;
}

}  // namespace kovra
