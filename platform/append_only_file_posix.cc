#include "platform/append_only_file.h"

#include <sys/stat.h>

#include <cerrno>

namespace kovra::platform {

StatusOr<UniqueFd> OpenAppendOnlyFile(int folder, const std::string& name) {
  UniqueFd fd;
  do {
    fd = UniqueFd(::openat(folder, name.c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) {
    return Status::FromErrno(errno == ELOOP ? "refuse the symbolic link " + name : "open " + name);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Status::FromErrno("inspect " + name);
  if (!S_ISREG(info.st_mode)) return Status::Failed(0, "refuse " + name + ", which is not a regular file");
  // A second name of a file may stand anywhere on its file system, a file of someone else's too.
  if (info.st_nlink != 1) return Status::Failed(0, "refuse " + name + ", a file with other names");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Status::FromErrno("open " + name);
  return fd;
}

}  // namespace kovra::platform
