#include "platform/file_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kovra::platform {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put == 0) errno = ENOSPC;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

namespace {

std::string TemporaryName(const std::string& path) { return path + ".tmp" + std::to_string(::getpid()); }

// Writes contents under a temporary name beside the file; the caller moves it into place.
bool WriteTemporary(const std::string& temporary, std::string_view contents) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, contents);
  const int error_number = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    errno = error_number;
  }
  return written;
}

}  // namespace

bool ReadFileContents(const std::string& path, std::string& contents) {
  contents.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  bool complete = true;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) complete = false;
    if (n <= 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  const int error_number = errno;
  ::close(fd);
  if (!complete) {
    contents.clear();
    errno = error_number;
  }
  return complete;
}

bool ReplaceFileContents(const std::string& path, std::string_view contents) {
  const std::string temporary = TemporaryName(path);
  if (!WriteTemporary(temporary, contents)) return false;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    errno = error_number;
    return false;
  }
  return true;
}

bool CreateFileWithContents(const std::string& path, std::string_view contents) {
  const std::string temporary = TemporaryName(path);
  if (!WriteTemporary(temporary, contents)) return false;
  const int result = ::link(temporary.c_str(), path.c_str());
  const int error_number = errno;
  ::unlink(temporary.c_str());
  errno = error_number;
  return result == 0;
}

}  // namespace kovra::platform
