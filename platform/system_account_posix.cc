#include "platform/system_account.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/process_account.h"

namespace kovra::platform {
namespace {

constexpr char kAdduser[] = "/usr/sbin/adduser";
constexpr char kUseradd[] = "/usr/sbin/useradd";
constexpr char kUsermod[] = "/usr/sbin/usermod";

// The account database is locked while another process changes it: the tool fails, and a later
// try succeeds.
constexpr int kTries = 5;
constexpr std::chrono::milliseconds kPauseBetweenTries{300};

bool Exists(const char* program) { return access(program, X_OK) == 0; }

// Runs program with arguments (no shell), its standard handles on /dev/null, with default signal
// dispositions and an empty signal mask, and waits for its end.
Status RunTool(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char path_variable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* environment[] = {path_variable, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  sigset_t none;
  sigset_t every;
  sigemptyset(&none);
  sigfillset(&every);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &every);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return Status::Failed(spawned, "start " + arguments[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return Status::FromErrno("wait for " + arguments[0]);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status();
  return Status::Failed(0, arguments[0] + (WIFEXITED(status) ? " ended with status " + std::to_string(WEXITSTATUS(status))
                                                             : " ended by signal " + std::to_string(WTERMSIG(status))));
}

// Runs the tool until done says the change is there, or the tries are spent.
template <typename Done>
Status RunUntil(const std::vector<std::string>& arguments, Done done) {
  Status ran;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPauseBetweenTries);
    ran = RunTool(arguments);
    if (done()) return Status();
  }
  return ran.ok() ? Status::Failed(0, arguments[0] + " ended well, but the change is not to be seen") : ran;
}

}  // namespace

Status MakeSystemAccount(const std::string& name) {
  const auto made = [&] { return FindAccount(name).has_value(); };
  if (made()) return Status();
  if (Exists(kAdduser)) {
    return RunUntil({kAdduser, "--system", "--group", "--no-create-home", "--home", "/nonexistent", "--shell",
                     "/usr/sbin/nologin", name},
                    made);
  }
  if (Exists(kUseradd)) {
    return RunUntil({kUseradd, "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                     "--shell", "/usr/sbin/nologin", name},
                    made);
  }
  return Status::Failed(ENOENT, std::string("find ") + kAdduser + " or " + kUseradd);
}

Status AddAccountToGroup(const std::string& name, const std::string& group) {
  const auto added = [&] {
    const std::optional<Account> account = FindAccount(name);
    const std::optional<gid_t> group_id = FindGroupId(group);
    return account && group_id && BelongsToGroup(*account, *group_id);
  };
  if (added()) return Status();
  if (Exists(kAdduser)) return RunUntil({kAdduser, name, group}, added);
  if (Exists(kUsermod)) return RunUntil({kUsermod, "--append", "--groups", group, name}, added);
  return Status::Failed(ENOENT, std::string("find ") + kAdduser + " or " + kUsermod);
}

}  // namespace kovra::platform
