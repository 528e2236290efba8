#include "platform/account_access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kovra::platform {
namespace {

// The child's exit status when it could not become the account; error numbers are all below it.
constexpr int kIdsNotTaken = 255;

}  // namespace

Account CurrentAccount() {
  Account account;
  account.user_id = geteuid();
  account.group_id = getegid();
  const int count = getgroups(0, nullptr);
  account.supplementary_groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
  const int filled = getgroups(count > 0 ? count : 0, account.supplementary_groups.data());
  account.supplementary_groups.resize(filled > 0 ? static_cast<size_t>(filled) : 0);
  std::vector<char> scratch(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(account.user_id, &entry, scratch.data(), scratch.size(), &found) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  account.name = found != nullptr ? entry.pw_name : std::to_string(account.user_id);
  return account;
}

Status CheckAccountAccess(const Account& account, const std::string& path, int mode) {
  if (geteuid() != 0) {
    if (faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) return Status::FromErrno("access " + path);
    return Status();
  }
  // Root passes every mode check, and access(2) asks with the real ids: only a process that holds the
  // account's ids, groups included, gets the account's answer.
  const pid_t child = fork();
  if (child < 0) return Status::FromErrno("start a process to ask for " + account.name);
  if (child == 0) {
    if (setgroups(account.supplementary_groups.size(), account.supplementary_groups.data()) != 0 ||
        setresgid(account.group_id, account.group_id, account.group_id) != 0 ||
        setresuid(account.user_id, account.user_id, account.user_id) != 0) {
      _exit(kIdsNotTaken);
    }
    _exit(access(path.c_str(), mode) == 0 ? 0 : (errno > 0 && errno < kIdsNotTaken ? errno : EIO));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return Status::FromErrno("wait for the process that asked for " + account.name);
  }
  if (!WIFEXITED(status)) return Status::Failed(EIO, "ask for " + account.name);
  const int answer = WEXITSTATUS(status);
  if (answer == kIdsNotTaken) return Status::Failed(EPERM, "take the account's ids");
  if (answer != 0) return Status::Failed(answer, "access " + path);
  return Status();
}

}  // namespace kovra::platform
