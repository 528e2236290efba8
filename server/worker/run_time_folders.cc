#include "server/worker/run_time_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "server/config/process_globals.h"
#include "server/log/error_log.h"

namespace kovra {
namespace {

constexpr char kLogFolder[] = "WebLogs";
constexpr const char* kAccountFolders[] = {"WebCache", "UploadTemp"};

std::string FolderPath(const char* name) { return g_process.executable_directory + "/" + name; }

void LogFolderFailure(const std::string& what, int error) {
  WriteErrorLog("[Worker] Unable to " + what + ": " + std::strerror(error));
}

// The installation folder; none under root when an unprivileged account may write in it, for then
// it could swap any of the names below for a link.
platform::UniqueFd OpenInstallationFolder() {
  const std::string& path = g_process.executable_directory;
  platform::UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    LogFolderFailure("open the installation folder " + path, errno);
    return folder;
  }
  struct stat info {};
  if (geteuid() == 0 && (fstat(folder.get(), &info) != 0 || platform::UnprivilegedAccountMayWrite(info))) {
    static bool told = false;  // start-up runs on one thread
    if (!std::exchange(told, true)) {
      WriteErrorLog("[Worker] The installation folder " + path +
                    " may be written by an account other than root: the worker neither writes nor changes "
                    "anything in it while it runs as root.");
    }
    folder.reset();
  }
  return folder;
}

platform::UniqueFd OpenSubfolder(int installation, const char* name) {
  return platform::UniqueFd(openat(installation, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

platform::UniqueFd OpenLogFolder() {
  const platform::UniqueFd installation = OpenInstallationFolder();
  if (!installation.valid()) return platform::UniqueFd();
  platform::UniqueFd folder = OpenSubfolder(installation.get(), kLogFolder);
  if (!folder.valid()) {
    LogFolderFailure("open the folder " + FolderPath(kLogFolder) + " for the access logs", errno);
    return folder;
  }
  struct stat info {};
  if (geteuid() != 0) return folder;
  if (fstat(folder.get(), &info) != 0) {
    LogFolderFailure("inspect the folder " + FolderPath(kLogFolder), errno);
    return platform::UniqueFd();
  }
  if (!platform::UnprivilegedAccountMayWrite(info)) return folder;
  // Only root may rename or add names in it from here on; names put there earlier are opened
  // without following them.
  if (fchown(folder.get(), 0, 0) != 0 || fchmod(folder.get(), info.st_mode & 0755) != 0) {
    LogFolderFailure("make the folder " + FolderPath(kLogFolder) + " root's again", errno);
    return platform::UniqueFd();
  }
  WriteErrorLog("[Worker] The folder " + FolderPath(kLogFolder) + " is root's again: no other account may write in it.");
  return folder;
}

void GiveRunTimeFolders(const platform::Account& account) {
  const platform::UniqueFd installation = OpenInstallationFolder();
  if (!installation.valid()) return;
  for (const char* name : kAccountFolders) {
    if (std::string_view(name) == "WebCache") mkdirat(installation.get(), name, 0700);
    const platform::UniqueFd folder = OpenSubfolder(installation.get(), name);
    if (!folder.valid() && errno == ENOENT) continue;  // what needs it reports its absence when it is used
    if (!folder.valid() || fchown(folder.get(), account.user_id, account.group_id) != 0 ||
        fchmod(folder.get(), 0700) != 0) {
      LogFolderFailure("give the folder " + FolderPath(name) + " to " + account.name, errno);
    }
  }
}

}  // namespace kovra
