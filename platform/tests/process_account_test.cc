/*
 * Tests the move of a process to an unprivileged service account. Two tests need no privilege: one
 * looks at the account FindServiceAccount picks, and one feeds hand-made stat records to the write
 * checks. The root-only tests fork a child that calls SwitchProcessAccount and read its result
 * from the child's exit status, so this process stays root. MoveAndLook keeps a second thread
 * alive through the switch, then checks the ids of every thread, whether root can be regained,
 * dumpability and the parent-death signal.
 */
#include "platform/process_account.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kovra::platform {
namespace {

// What a child that moved to the account found wrong, as its exit status.
enum Finding : int {
  // Zero, so the parent can compare the exit status with it directly; the findings after it count
  // up from 10 (11, 12 and so on up to 16), each a separate status.
  kAllRight = 0,
  kSwitchFailed = 10,
  kThreadKeptOtherIds,
  kThreadKeptOtherGroups,
  kRootRegained,
  kStillDumpable,
  kDeathSignalLost,
  kNoThreads,
};

// The "Uid:", "Gid:" or "Groups:" line of a task's status, without its name.
std::string StatusField(const std::string& status_path, const std::string& name) {
  std::ifstream status(status_path);
  std::string line;
  while (std::getline(status, line)) {
    // Matches only at the start of a line, so "Uid" finds "Uid:" and not a line that merely
    // contains it; the "?" returned for a missing file or field never equals an expected text, so
    // it counts as a mismatch.
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "?";
}

// The fields as the status file shows them: "\t33\t33\t33\t33" for ids, "33 " for groups (in the
// order the kernel keeps them: sorted).
std::string IdsText(unsigned id) {
  std::ostringstream text;
  for (int count = 0; count < 4; ++count) text << '\t' << id;
  return text.str();
}

// Takes the list by value so it sorts its own copy: {1500, 1000} becomes "\t1000 1500 ", and an
// empty list gives just "\t".
std::string GroupsText(std::vector<gid_t> groups) {
  std::sort(groups.begin(), groups.end());
  std::ostringstream text;
  text << '\t';
  for (gid_t group : groups) text << group << ' ';
  return text.str();
}

// Runs in a forked child: one more thread waits while the process moves, then every thread's ids
// are looked at.
Finding MoveAndLook(const Account& account) {
  // Set before the switch, so the last check can tell whether the signal survived the change of
  // ids.
  if (prctl(PR_SET_PDEATHSIG, SIGUSR2) != 0) return kDeathSignalLost;
  std::mutex lock;
  std::condition_variable looked;
  bool done = false;
  // A thread other than the caller, blocked until done is set after the checks, so the switch must
  // reach it and its task is still there to be read.
  std::thread waiting([&] {
    std::unique_lock<std::mutex> guard(lock);
    looked.wait(guard, [&] { return done; });
  });
  Finding finding = kAllRight;
  if (!SwitchProcessAccount(account).ok()) finding = kSwitchFailed;
  int tasks = 0;
  if (DIR* task_folder = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(task_folder)) {
      // Skips "." and ".."; after the first finding every later entry is skipped, so that finding
      // stands.
      if (entry->d_name[0] == '.' || finding != kAllRight) continue;
      ++tasks;
      const std::string status_path = std::string("/proc/self/task/") + entry->d_name + "/status";
      if (StatusField(status_path, "Uid") != IdsText(account.user_id) ||
          StatusField(status_path, "Gid") != IdsText(account.group_id)) {
        finding = kThreadKeptOtherIds;
      } else if (StatusField(status_path, "Groups") != GroupsText(account.supplementary_groups)) {
        finding = kThreadKeptOtherGroups;
      }
    }
    closedir(task_folder);
  }
  // Fewer than two tasks means the waiting thread was never seen, so the per-thread check proved
  // nothing.
  if (finding == kAllRight && tasks < 2) finding = kNoThreads;
  if (finding == kAllRight && (setuid(0) == 0 || seteuid(0) == 0)) finding = kRootRegained;
  if (finding == kAllRight && prctl(PR_GET_DUMPABLE) != 0) finding = kStillDumpable;
  int death_signal = 0;
  if (finding == kAllRight && (prctl(PR_GET_PDEATHSIG, &death_signal) != 0 || death_signal != SIGUSR2)) {
    finding = kDeathSignalLost;
  }
  {
    // The flag is set under the lock so the wait's predicate cannot miss it; the thread is let go
    // only after every check.
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  looked.notify_all();
  waiting.join();
  return finding;
}

TEST(ProcessAccountTest, TheServiceAccountIsUnprivileged) {
  const std::optional<Account> account = FindServiceAccount();
  if (!account) GTEST_SKIP() << "no www-data or nobody here";
  EXPECT_TRUE(account->name == "www-data" || account->name == "nobody") << account->name;
  EXPECT_NE(account->user_id, 0u);
  EXPECT_NE(account->group_id, 0u);
  for (gid_t group : account->supplementary_groups) EXPECT_NE(group, 0u);
}

TEST(ProcessAccountTest, WhoMayWriteInAFolder) {
  // Primary group 1000 plus supplementary group 1500, so the cases can tell a match on either
  // group apart from a match on neither.
  Account account{"programs", 1000, 1000, {1000, 1500}};
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool may_write;
  } cases[] = {
      {"root's folder", 0, 0, 0755, false},
      {"its own folder, even without the right yet", 1000, 0, 0555, true},
      {"writable by its own group", 0, 1000, 0775, true},
      {"writable by another of its groups", 0, 1500, 0775, true},
      {"readable only by its group", 0, 1500, 0755, false},
      {"writable by a group it is not in", 0, 2000, 0775, false},
      {"writable by everyone", 0, 0, 0777, true},
      {"writable by everyone, sticky", 0, 0, 01777, true},
  };
  for (const Case& c : cases) {
    // Only owner, group and mode are set. Owning the folder is enough even at 0555, because an
    // owner can add the write bit.
    struct stat info {};
    info.st_uid = c.owner;
    info.st_gid = c.group;
    info.st_mode = S_IFDIR | c.mode;
    EXPECT_EQ(AccountMayWrite(account, info), c.may_write) << c.what;
    if (c.owner == 0 && c.mode == 0755) {
      EXPECT_FALSE(UnprivilegedAccountMayWrite(info)) << c.what;
    }
    if (c.mode & S_IWOTH) {
      EXPECT_TRUE(UnprivilegedAccountMayWrite(info)) << c.what;
    }
  }
}

TEST(ProcessAccountTest, EveryThreadMovesForGoodAndKeepsItsParentDeathSignal) {
  // Switching ids needs root, and the switch runs in a forked child so this process keeps its ids
  // for the other tests.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::optional<Account> account = FindServiceAccount();
  ASSERT_TRUE(account.has_value());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(MoveAndLook(*account));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kAllRight);
}

TEST(ProcessAccountTest, AnAccountThatCannotBeTakenLeavesRootInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // -1 asks the system to change nothing: every call succeeds, and only the check finds the ids
  // were not taken.
  Account impossible;
  impossible.name = "impossible";
  impossible.user_id = static_cast<uid_t>(-1);
  impossible.group_id = static_cast<gid_t>(-1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool failed = !SwitchProcessAccount(impossible).ok();
    // Passes only when the switch reported failure and both the real and effective user ids are
    // still 0.
    _exit(failed && geteuid() == 0 && getuid() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kovra::platform
