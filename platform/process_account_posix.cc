/*
 * Implements the account lookups with the reentrant password and group database calls, each
 * growing its scratch buffer until the entry fits, and the move of a root process to another
 * account. FindAccount supplies the ids and group list that BelongsToGroup, the write checks and
 * SwitchProcessAccount use. SwitchProcessAccount records the parent-death signal and the parent's
 * id before ChangeCredentials, which clears that signal, then makes the process non-dumpable and
 * arms the signal again. Credentials change as groups, then group ids, then user ids, because once
 * the user ids leave 0 the group calls would be refused.
 */
#include "platform/process_account.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kovra::platform {
namespace {

constexpr const char* kServiceAccountNames[] = {"www-data", "nobody"};

}  // namespace

std::optional<Account> FindAccount(const std::string& name) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit; 16384 bytes is the starting size then.
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // Only ERANGE retries with a doubled buffer; a missing entry or any other error leaves found
  // null and gives nullopt.
  while (getpwnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  Account account;
  account.name = name;
  account.user_id = entry.pw_uid;
  account.group_id = entry.pw_gid;
  int count = 8;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // getgrouplist returns -1 when the array is too small and stores the needed count: with 8 slots
  // and 11 groups, count becomes 11, the array 19, and the next call fits.
  while (getgrouplist(name.c_str(), entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 8);
    count = static_cast<int>(groups.size());
  }
  // Trims the spare slots so only the groups actually returned remain.
  groups.resize(static_cast<size_t>(count));
  account.supplementary_groups = std::move(groups);
  return account;
}

std::optional<gid_t> FindGroupId(const std::string& name) {
  const long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  group entry{};
  group* found = nullptr;
  while (getgrnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return entry.gr_gid;
}

bool BelongsToGroup(const Account& account, gid_t group_id) {
  const std::vector<gid_t>& groups = account.supplementary_groups;
  // The account's own group is checked apart, since only the list is searched otherwise.
  return account.group_id == group_id || std::find(groups.begin(), groups.end(), group_id) != groups.end();
}

namespace {

// The C library's wrappers below change the credentials of every thread of the process (the kernel
// keeps them per thread), so no thread is left behind with root's.
Status ChangeCredentials(const Account& account) {
  if (setgroups(account.supplementary_groups.size(), account.supplementary_groups.data()) != 0) {
    return Status::FromErrno("setgroups");
  }
  if (setresgid(account.group_id, account.group_id, account.group_id) != 0) return Status::FromErrno("setresgid");
  if (setresuid(account.user_id, account.user_id, account.user_id) != 0) return Status::FromErrno("setresuid");
  // All six ids must match; a partial change counts as a failure even when each call succeeded.
  if (!RunsAs(account)) return Status::Failed(EPERM, "check the new user and group ids");
  // If either call regains user id 0 the switch is reported failed; a target of user id 0 is
  // exempt, as it keeps 0 anyway.
  if (account.user_id != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    return Status::Failed(EPERM, "check that user id 0 cannot be regained");
  }
  return Status();
}

}  // namespace

std::optional<Account> FindServiceAccount() {
  for (const char* name : kServiceAccountNames) {
    if (std::optional<Account> account = FindAccount(name)) return account;
  }
  return std::nullopt;
}

bool AccountMayWrite(const Account& account, const struct stat& info) {
  // An owner can change the folder's mode, so owning it counts as write access whatever the bits
  // say.
  if (account.user_id == info.st_uid || (info.st_mode & S_IWOTH) != 0) return true;
  return (info.st_mode & S_IWGRP) != 0 && BelongsToGroup(account, info.st_gid);
}

bool UnprivilegedAccountMayWrite(const struct stat& info) {
  if ((info.st_mode & S_IWOTH) != 0) return true;
  for (const char* name : {kWorkerAccountName, kServiceAccountNames[0], kServiceAccountNames[1]}) {
    const std::optional<Account> account = FindAccount(name);
    // Root entries are skipped: only unprivileged accounts matter here.
    if (account && account->user_id != 0 && AccountMayWrite(*account, info)) return true;
  }
  return false;
}

bool RunsAs(const Account& account) {
  uid_t real_user = 0;
  uid_t effective_user = 0;
  uid_t saved_user = 0;
  gid_t real_group = 0;
  gid_t effective_group = 0;
  gid_t saved_group = 0;
  if (getresuid(&real_user, &effective_user, &saved_user) != 0 ||
      getresgid(&real_group, &effective_group, &saved_group) != 0) {
    return false;
  }
  return real_user == account.user_id && effective_user == account.user_id && saved_user == account.user_id &&
         real_group == account.group_id && effective_group == account.group_id && saved_group == account.group_id;
}

Status SwitchProcessAccount(const Account& account) {
  int death_signal = 0;
  // A failed query is treated as no signal, so nothing is rearmed.
  if (prctl(PR_GET_PDEATHSIG, &death_signal) != 0) death_signal = 0;
  const pid_t parent = getppid();
  Status changed = ChangeCredentials(account);
  // Changing the user ids already did so unless the system's suid_dumpable setting says otherwise:
  // no setting may leave the process open to the programs that run under the same account.
  if (changed.ok() && prctl(PR_SET_DUMPABLE, 0) != 0) changed = Status::FromErrno("make the process not dumpable");
  if (death_signal != 0) {
    // Armed before the parent is looked at: a parent that ends after the look raises it as usual.
    if (prctl(PR_SET_PDEATHSIG, death_signal) != 0 && changed.ok()) {
      // The first failure stays the reported one; this step's error is kept only when all before
      // it succeeded.
      changed = Status::FromErrno("arm the parent-death signal again");
    }
    // An ended parent makes the child be adopted by another process, so a changed parent id shows
    // the parent ended during the switch.
    if (getppid() != parent) kill(getpid(), death_signal);
  }
  return changed;
}

}  // namespace kovra::platform
