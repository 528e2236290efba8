/*
 * Installs a plug-in file only after it passes two checks. CheckSharedObjectFile first looks at
 * the file's ELF header. Then ProbePlugin loads the file in a child process. When the chosen file
 * already is the destination, it is only probed in place. Otherwise CopyBeside writes a temporary
 * copy in the destination's folder, the probe runs on that copy, and rename puts it under the
 * destination's name. Every refused or failed step unlinks the temporary copy, and the result
 * keeps its default kInstalled only when all steps pass.
 */
#include "manager/core/plugin_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "platform/file_contents.h"
#include "platform/unique_fd.h"

namespace kovra::manager {
namespace {

// Copies in 64 KiB chunks until read reports end of file, retrying reads that a signal interrupts.
// It stops at the first read or write failure and leaves whatever was written in `to`; CopyBeside
// then unlinks that file.
platform::Status CopyContents(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Status::FromErrno("read");
    if (n == 0) return platform::Status();
    if (platform::Status written = platform::WriteAll(to, std::string_view(buffer, static_cast<size_t>(n)));
        !written.ok()) {
      return written;
    }
  }
}

// Copies source into a new temporary file beside destination and gives its path; on failure nothing
// is left behind.
platform::StatusOr<std::string> CopyBeside(const std::string& source, const std::string& destination) {
  const std::filesystem::path target(destination);
  // For destination "Plugins/hello.so" this gives "Plugins/.hello.so.install-XXXXXX". It sits in
  // the same folder, so the later rename never crosses file systems.
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".install-XXXXXX")).string();
  platform::UniqueFd from(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.valid()) return platform::Status::FromErrno("open " + source);
  // mkostemp replaces the six X's inside temporary's own buffer and creates the file exclusively,
  // so from here temporary holds the real name.
  platform::UniqueFd to(mkostemp(temporary.data(), O_CLOEXEC));
  if (!to.valid()) return platform::Status::FromErrno("create " + temporary);
  platform::Status copied = CopyContents(from.get(), to.get());
  // Sets the mode explicitly (mkostemp makes the file 0600) and flushes it to disk before the
  // caller renames it. These calls run only when the copy itself succeeded.
  if (copied.ok() && (fchmod(to.get(), 0755) != 0 || fsync(to.get()) != 0)) {
    copied = platform::Status::FromErrno("write " + temporary);
  }
  if (!copied.ok()) {
    unlink(temporary.c_str());
    return copied;
  }
  return temporary;
}

// Besides equal strings, it compares device and inode, so two spellings or hard links of one file
// count as the same. If either stat fails, for example because the destination does not exist yet,
// the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// A probe that loaded the file, with or without a descriptor, shows it loadable.
bool Loads(const PluginProbe& probe) {
  // kCannotLoad and kFailed refuse the file.
  return probe.status == PluginProbeStatus::kDescribed || probe.status == PluginProbeStatus::kNoDescriptor;
}

}  // namespace

PluginInstallResult InstallPluginFile(const std::string& chosen_path, const std::string& destination_path,
                                      std::chrono::milliseconds probe_time_limit) {
  PluginInstallResult result;
  // A header that cannot be opened or read is reported as kCopyFailed with the system's error
  // number.
  const platform::StatusOr<SharedObjectCheck> check = CheckSharedObjectFile(chosen_path);
  if (!check.ok()) {
    result.status = PluginInstallStatus::kCopyFailed;
    result.error_number = check.status().error_number();
    return result;
  }
  switch (check.value()) {
    case SharedObjectCheck::kLoadable:
      break;
    case SharedObjectCheck::kNotSharedObject:
    case SharedObjectCheck::kOtherMachine:
      result.status = PluginInstallStatus::kNotSharedObject;
      return result;
  }

  // A file is never copied onto itself. Only the probe decides, and on success the file stays
  // untouched with status kInstalled.
  if (SameFile(chosen_path, destination_path)) {
    const PluginProbe probe = ProbePlugin(destination_path, probe_time_limit);
    if (!Loads(probe)) {
      result.status = PluginInstallStatus::kCannotLoad;
      result.detail = probe.detail;
    }
    return result;
  }

  // The probe loads the copy from the plug-in folder, where the server will load it.
  const platform::StatusOr<std::string> copy = CopyBeside(chosen_path, destination_path);
  if (!copy.ok()) {
    result.status = PluginInstallStatus::kCopyFailed;
    result.error_number = copy.status().error_number();
    return result;
  }
  const std::string& temporary = copy.value();
  // The temporary copy is probed, not chosen_path, so the file tested is byte for byte the one
  // that will be renamed into place.
  const PluginProbe probe = ProbePlugin(temporary, probe_time_limit);
  if (!Loads(probe)) {
    unlink(temporary.c_str());
    result.status = PluginInstallStatus::kCannotLoad;
    result.detail = probe.detail;
    return result;
  }
  if (rename(temporary.c_str(), destination_path.c_str()) != 0) {
    result.status = PluginInstallStatus::kCopyFailed;
    // errno is saved before unlink, which could overwrite it.
    result.error_number = errno;
    unlink(temporary.c_str());
  }
  return result;
}

}  // namespace kovra::manager
