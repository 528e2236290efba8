#include "plugins/common/program_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "platform/unique_fd.h"

namespace kovra::plugins {
namespace {

constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
// A year stands for "however long", which the clock's arithmetic could not hold.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365);
// How often WaitForExit looks when the system gives no pidfd.
constexpr std::chrono::milliseconds kWaitStep{10};

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return CurrentDirectory() + "/" + path;
}

// The path to execute: a text holding "/" names the file itself; a bare name is searched in PATH.
// Absolute, because the child changes its directory before it executes.
// Failed with ENOENT when no folder of PATH holds an executable file of that name.
platform::StatusOr<std::string> ResolveExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return Absolute(name);
  const char* search_path = std::getenv("PATH");
  std::string_view folders = search_path != nullptr ? search_path : kDefaultSearchPath;
  while (true) {
    size_t end = folders.find(':');
    std::string folder(folders.substr(0, end));
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat status {};
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return Absolute(candidate);
    }
    if (end == std::string_view::npos) return platform::Status::Failed(ENOENT, "find " + name);
    folders.remove_prefix(end + 1);
  }
}

// Everything the child needs, prepared in the parent: the child shares the parent's memory and
// calls async-signal-safe functions only, on a stack of its own.
struct ChildPlan {
  const char* path;
  char* const* arguments;
  char* const* environment;
  const char* working_directory;  // nullptr: keep
  int standard_descriptors[3];
  bool drops_account;
  uid_t user_id;
  gid_t group_id;
  const gid_t* groups;
  size_t group_count;
  pid_t parent;  // 0: no death signal
  long open_max;
  sigset_t no_signals;
  struct sigaction default_action;
  // Written by the child when it ends before exec; the parent reads it once the child has left.
  int error;
};

// The child runs uninstrumented: it must not touch the sanitizers' state, which it shares with the
// parent, nor the shadow of a stack that is not a thread's.
#define KOVRA_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] KOVRA_CHILD_CODE void FailChild(ChildPlan& plan, int error) {
  plan.error = error != 0 ? error : ECHILD;
  _exit(127);
}

// Whether every user and group id of the child is the plan's account already: a worker that moved to
// the account after resolving it starts its programs as they are, with no right left to drop.
KOVRA_CHILD_CODE bool RunsAsPlannedAccount(const ChildPlan& plan) {
  uid_t users[3];
  gid_t groups[3];
  if (getresuid(&users[0], &users[1], &users[2]) != 0 || getresgid(&groups[0], &groups[1], &groups[2]) != 0) {
    return false;
  }
  for (int index = 0; index < 3; ++index) {
    if (users[index] != plan.user_id || groups[index] != plan.group_id) return false;
  }
  return true;
}

// Runs in the child, created with the parent's memory and every signal blocked; never returns. The
// credentials are changed with the bare system calls: the C library's wrappers would change those of
// every thread of the parent, whose memory and thread list the child shares, and credentials are a
// thread's own in the kernel.
KOVRA_CHILD_CODE int RunChild(void* argument) {
  ChildPlan& plan = *static_cast<ChildPlan*>(argument);
  // First, while every signal is still blocked: no handler of the parent's may run in here.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, &plan.default_action, nullptr);
  }
  setpgid(0, 0);
  for (int target = 0; target < 3; ++target) {
    if (dup2(plan.standard_descriptors[target], target) < 0) FailChild(plan, errno);
  }
  if (plan.drops_account && !RunsAsPlannedAccount(plan)) {
    if (syscall(SYS_setgroups, plan.group_count, plan.groups) != 0 ||
        syscall(SYS_setresgid, plan.group_id, plan.group_id, plan.group_id) != 0 ||
        syscall(SYS_setresuid, plan.user_id, plan.user_id, plan.user_id) != 0) {
      FailChild(plan, errno);
    }
    // Fail closed: the program never runs with any of the worker's identity left.
    if (getuid() != plan.user_id || geteuid() != plan.user_id || getgid() != plan.group_id ||
        getegid() != plan.group_id || (plan.user_id != 0 && syscall(SYS_setuid, 0) == 0)) {
      FailChild(plan, EPERM);
    }
  }
  // After the drop: a change of credentials clears the parent-death signal. The check after it
  // catches a parent that ended before the signal was armed.
  if (plan.parent != 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(plan, errno);
    if (getppid() != plan.parent) FailChild(plan, ECHILD);
  }
  if (plan.working_directory != nullptr && chdir(plan.working_directory) != 0) FailChild(plan, errno);
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long descriptor = 3; descriptor < plan.open_max; ++descriptor) {
      fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
    }
  }
  sigprocmask(SIG_SETMASK, &plan.no_signals, nullptr);
  execve(plan.path, plan.arguments, plan.environment);
  FailChild(plan, errno);
}

// Starts RunChild as a child that shares this process's memory until it executes the program, as
// the C library's posix_spawn does (it has no step for the account and the death signal): no page
// tables are copied, so starting a program costs the same however large and busy the worker is,
// and the threads of the worker that map memory meanwhile are not held up. The calling thread waits
// until the child has executed the program or ended. The child's id, or -1 with errno.
pid_t CloneChild(ChildPlan& plan) {
  // The child's own stack; the parent's is in use by this very call.
  constexpr size_t kChildStackSize = 64 * 1024;
  std::unique_ptr<char[]> stack(new char[kChildStackSize]);
  sigset_t all_signals;
  sigset_t previous;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  pid_t child = clone(RunChild, stack.get() + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = clone_error;
  return child;
}

}  // namespace

std::optional<ProgramAccount> ResolveProgramAccount() {
  if (geteuid() != 0) return std::nullopt;
  return platform::FindServiceAccount();
}

std::vector<std::string> SplitCommandLine(std::string_view command_line) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_quotes = false;
  bool in_argument = false;
  for (char c : command_line) {
    if (c == '"') {
      in_quotes = !in_quotes;
      in_argument = true;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (in_argument) arguments.push_back(std::move(current));
      current.clear();
      in_argument = false;
    } else {
      current.push_back(c);
      in_argument = true;
    }
  }
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

std::string ProgramFolder(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::string();
  const size_t slash = arguments[0].rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : arguments[0].substr(0, slash);
}

ProgramProcess::~ProgramProcess() { KillAndReap(); }

ProgramProcess::ProgramProcess(ProgramProcess&& other) noexcept
    : process_id_(std::exchange(other.process_id_, 0)), end_notice_(std::move(other.end_notice_)),
      launched_(std::move(other.launched_)) {}

ProgramProcess& ProgramProcess::operator=(ProgramProcess&& other) noexcept {
  if (this != &other) {
    KillAndReap();
    process_id_ = std::exchange(other.process_id_, 0);
    end_notice_ = std::move(other.end_notice_);
    launched_ = std::move(other.launched_);
  }
  return *this;
}

platform::Status ProgramProcess::Start(const ProgramLaunch& launch) {
  const auto failed = [&launch](int error_number) {
    return platform::Status::Failed(error_number,
                                    "start " + (launch.arguments.empty() ? std::string() : launch.arguments[0]));
  };
  if (process_id_ > 0) return failed(EBUSY);
  if (launch.arguments.empty() || launch.arguments[0].empty()) return failed(ENOENT);
  const platform::StatusOr<std::string> resolved = ResolveExecutable(launch.arguments[0]);
  if (!resolved.ok()) return failed(resolved.status().error_number());
  const std::string& path = resolved.value();

  const int launcher = launch.account != nullptr ? platform::ProgramLauncherSocket() : -1;
  if (launcher >= 0) return StartThroughLauncher(launcher, launch, path);

  std::vector<char*> arguments;
  for (const std::string& argument : launch.arguments) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  std::vector<char*> environment;
  for (const std::string& entry : launch.environment) {
    if (!platform::IsProgramLauncherEntry(entry)) environment.push_back(const_cast<char*>(entry.c_str()));
  }
  environment.push_back(nullptr);

  // Descriptors below 3 are first moved up, so that the child's dup2 calls cannot overwrite one
  // another.
  int given[3] = {launch.standard_input, launch.standard_output, launch.standard_error};
  platform::UniqueFd raised[3];
  for (int index = 0; index < 3; ++index) {
    if (given[index] < 0) return failed(EBADF);
    if (given[index] < 3) {
      raised[index].reset(fcntl(given[index], F_DUPFD_CLOEXEC, 3));
      if (!raised[index].valid()) return failed(errno);
      given[index] = raised[index].get();
    }
  }

  ChildPlan plan{};
  plan.path = path.c_str();
  plan.arguments = arguments.data();
  plan.environment = environment.data();
  plan.working_directory = launch.working_directory.empty() ? nullptr : launch.working_directory.c_str();
  for (int index = 0; index < 3; ++index) plan.standard_descriptors[index] = given[index];
  if (launch.account != nullptr) {
    plan.drops_account = true;
    plan.user_id = launch.account->user_id;
    plan.group_id = launch.account->group_id;
    plan.groups = launch.account->supplementary_groups.data();
    plan.group_count = launch.account->supplementary_groups.size();
  }
  plan.parent = launch.dies_with_starting_thread ? getpid() : 0;
  plan.open_max = sysconf(_SC_OPEN_MAX);
  sigemptyset(&plan.no_signals);
  plan.default_action.sa_handler = SIG_DFL;
  sigemptyset(&plan.default_action.sa_mask);
  const pid_t child = CloneChild(plan);
  const int clone_error = errno;
  for (platform::UniqueFd& descriptor : raised) descriptor.reset();
  if (child < 0) return failed(clone_error);
  if (plan.error != 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed(plan.error);
  }
  setpgid(child, child);  // done by the child already; harmless once it has executed the program
  process_id_ = child;
  // The bare system call: the C library's <sys/pidfd.h> is not usable from C++ here.
  end_notice_.reset(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  return platform::Status();
}

platform::Status ProgramProcess::StartThroughLauncher(int launcher, const ProgramLaunch& launch,
                                                      const std::string& path) {
  platform::LauncherStart start;
  start.path = path;
  start.arguments = launch.arguments;
  start.environment = launch.environment;
  // The launcher's own folder is not the worker's: an empty or relative one is made absolute here.
  start.working_directory =
      launch.working_directory.empty() ? CurrentDirectory() : Absolute(launch.working_directory);
  start.standard_descriptors[0] = launch.standard_input;
  start.standard_descriptors[1] = launch.standard_output;
  start.standard_descriptors[2] = launch.standard_error;
  platform::Status started = launched_.Start(launcher, start);
  if (started.ok()) process_id_ = launched_.Id();
  return started;
}

void ProgramProcess::KillAndReap() {
  if (process_id_ <= 0) return;
  if (launched_.Id() > 0) {
    launched_.Kill();
    [[maybe_unused]] const std::optional<int> status = launched_.WaitForExit(std::chrono::milliseconds::max());
    process_id_ = 0;
    return;
  }
  // The program is not reaped yet, so its id cannot name another process or group here.
  kill(-process_id_, SIGKILL);
  kill(process_id_, SIGKILL);
  while (waitpid(process_id_, nullptr, 0) < 0 && errno == EINTR) {
  }
  process_id_ = 0;
  end_notice_.reset();
}

std::optional<int> ProgramProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (process_id_ <= 0) return std::nullopt;
  if (launched_.Id() > 0) {
    const std::optional<int> status = launched_.WaitForExit(timeout);
    if (status) process_id_ = 0;
    return status;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, kLongestWait);
  for (;;) {
    // Looked at, not reaped: while it is a zombie its id cannot name another process or group.
    siginfo_t info{};
    const int looked = waitid(P_PID, static_cast<id_t>(process_id_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (looked == 0 && info.si_pid == process_id_) {
      // What the program started in its group ends with it, as KillAndReap would have done.
      kill(-process_id_, SIGKILL);
      int status = 0;
      while (waitpid(process_id_, &status, 0) < 0 && errno == EINTR) {
      }
      process_id_ = 0;
      end_notice_.reset();
      return status;
    }
    if (looked < 0 && errno == ECHILD) {  // reaped elsewhere: nothing to report
      process_id_ = 0;
      end_notice_.reset();
      return std::nullopt;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (end_notice_.valid()) {
      pollfd watched{end_notice_.get(), POLLIN, 0};
      poll(&watched, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    } else {
      std::this_thread::sleep_for(std::min(left, kWaitStep));
    }
  }
}

int ProgramProcess::EndDescriptor() const {
  if (process_id_ <= 0) return -1;
  return launched_.Id() > 0 ? launched_.EndDescriptor() : end_notice_.get();
}

pid_t ProgramProcess::Release() {
  end_notice_.reset();
  if (launched_.Id() > 0) launched_.Release();
  return std::exchange(process_id_, 0);
}

}  // namespace kovra::plugins
