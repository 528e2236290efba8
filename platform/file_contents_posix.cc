/*
 * Implements the whole-file helpers with POSIX calls. WriteAll and WriteAllAt share one write
 * loop; ReadFileContents reads in 4096-byte chunks. Both writers first fill a temporary file named
 * from the path plus ".tmp" and the process id. ReplaceFileContents then renames it over the path,
 * while CreateFileWithContents hard-links it to the path, so an existing path fails with EEXIST.
 * The temporary is removed when a later step fails.
 */
#include "platform/file_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/unique_fd.h"

namespace kovra::platform {

namespace {

// offset < 0: at the descriptor's position.
Status WriteAllFrom(int fd, std::string_view bytes, int64_t offset) {
  while (!bytes.empty()) {
    // With offset below 0, write uses the descriptor's position; otherwise pwrite advances offset
    // itself, so a short pwrite of 3 of 10 bytes at 100 is followed by 7 bytes at 103.
    const ssize_t put = offset < 0 ? ::write(fd, bytes.data(), bytes.size())
                                   : ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (put < 0 && errno == EINTR) continue;
    // A write that takes nothing would otherwise loop forever; it is reported as a full device.
    if (put == 0) return Status::Failed(ENOSPC, "write");
    if (put < 0) return Status::FromErrno("write");
    bytes.remove_prefix(static_cast<size_t>(put));
    if (offset >= 0) offset += put;
  }
  return Status();
}

}  // namespace

Status WriteAll(int fd, std::string_view bytes) { return WriteAllFrom(fd, bytes, -1); }

Status WriteAllAt(int fd, std::string_view bytes, int64_t offset) { return WriteAllFrom(fd, bytes, offset); }

namespace {

std::string TemporaryName(const std::string& path) { return path + ".tmp" + std::to_string(::getpid()); }

// Writes contents under a temporary name beside the file; the caller moves it into place.
Status WriteTemporary(const std::string& temporary, std::string_view contents) {
  // Made afresh, never through a link: one left by a process that ended is removed first.
  ::unlink(temporary.c_str());
  // O_EXCL with O_NOFOLLOW makes the open fail, rather than write through it, if anything
  // reappears at the name after the unlink.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return Status::FromErrno("create " + temporary);
  Status written = WriteAll(fd.get(), contents);
  fd.reset();
  if (!written.ok()) {
    ::unlink(temporary.c_str());
    return Status::Failed(written.error_number(), "write " + temporary);
  }
  return written;
}

}  // namespace

Status ReadFileContents(const std::string& path, std::string& contents) {
  contents.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("open " + path);
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      contents.clear();
      return Status::FromErrno("read " + path);
    }
    // A read of 0 is end of file: contents then hold every byte read.
    if (n == 0) return Status();
    contents.append(buffer, static_cast<size_t>(n));
  }
}

Status ReplaceFileContents(const std::string& path, std::string_view contents) {
  const std::string temporary = TemporaryName(path);
  if (Status written = WriteTemporary(temporary, contents); !written.ok()) return written;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const Status renamed = Status::FromErrno("rename " + temporary + " to " + path);
    ::unlink(temporary.c_str());
    return renamed;
  }
  return Status();
}

Status CreateFileWithContents(const std::string& path, std::string_view contents) {
  const std::string temporary = TemporaryName(path);
  if (Status written = WriteTemporary(temporary, contents); !written.ok()) return written;
  Status linked;
  // link refuses an existing path, so the file is never overwritten; unlinking the temporary
  // either way leaves the new file with one name.
  if (::link(temporary.c_str(), path.c_str()) != 0) linked = Status::FromErrno("create " + path);
  ::unlink(temporary.c_str());
  return linked;
}

}  // namespace kovra::platform
