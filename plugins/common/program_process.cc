#include "plugins/common/program_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/unique_fd.h"

namespace kovra::plugins {
namespace {

constexpr const char* kAccountNames[] = {"www-data", "nobody"};
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

std::optional<ProgramAccount> LookUpAccount(const char* name) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwnam_r(name, &entry, scratch.data(), scratch.size(), &found) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  ProgramAccount account;
  account.name = name;
  account.user_id = entry.pw_uid;
  account.group_id = entry.pw_gid;
  int count = 8;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 8);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  account.supplementary_groups = std::move(groups);
  return account;
}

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

// Everything the child needs, prepared before fork: the child calls async-signal-safe functions only.
struct ChildPlan {
  const char* path;
  char* const* arguments;
  char* const* environment;
  const char* working_directory;  // nullptr: keep
  int standard_descriptors[3];
  const ProgramAccount* account;
  pid_t parent;  // 0: no death signal
  long open_max;
  int status_descriptor;
};

[[noreturn]] void FailChild(int status_descriptor, int error) {
  ssize_t ignored = write(status_descriptor, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  setpgid(0, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, &default_action, nullptr);
  }
  for (int target = 0; target < 3; ++target) {
    if (dup2(plan.standard_descriptors[target], target) < 0) FailChild(plan.status_descriptor, errno);
  }
  if (plan.account != nullptr) {
    const ProgramAccount& account = *plan.account;
    if (setgroups(account.supplementary_groups.size(), account.supplementary_groups.data()) != 0 ||
        setgid(account.group_id) != 0 || setuid(account.user_id) != 0) {
      FailChild(plan.status_descriptor, errno);
    }
    // Fail closed: the program never runs with any of the worker's identity left.
    if (getuid() != account.user_id || geteuid() != account.user_id || getgid() != account.group_id ||
        getegid() != account.group_id || (account.user_id != 0 && setuid(0) == 0)) {
      FailChild(plan.status_descriptor, EPERM);
    }
  }
  // After the drop: a change of credentials clears the parent-death signal. The check after it
  // catches a parent that ended before the signal was armed.
  if (plan.parent != 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(plan.status_descriptor, errno);
    if (getppid() != plan.parent) _exit(127);
  }
  if (plan.working_directory != nullptr && chdir(plan.working_directory) != 0) {
    FailChild(plan.status_descriptor, errno);
  }
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long descriptor = 3; descriptor < plan.open_max; ++descriptor) {
      fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
    }
  }
  execve(plan.path, plan.arguments, plan.environment);
  FailChild(plan.status_descriptor, errno);
}

}  // namespace

std::optional<ProgramAccount> ResolveProgramAccount() {
  if (geteuid() != 0) return std::nullopt;
  for (const char* name : kAccountNames) {
    if (std::optional<ProgramAccount> account = LookUpAccount(name)) return account;
  }
  return std::nullopt;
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
    : process_id_(std::exchange(other.process_id_, 0)) {}

ProgramProcess& ProgramProcess::operator=(ProgramProcess&& other) noexcept {
  if (this != &other) {
    KillAndReap();
    process_id_ = std::exchange(other.process_id_, 0);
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

  std::vector<char*> arguments;
  for (const std::string& argument : launch.arguments) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> environment;
  for (const std::string& entry : launch.environment) environment.push_back(const_cast<char*>(entry.c_str()));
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

  // The child reports a failure before exec through this pipe; a successful exec closes it empty.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return failed(errno);
  platform::UniqueFd status_reader(status_pipe[0]);
  platform::UniqueFd status_writer(status_pipe[1]);
  ChildPlan plan{path.c_str(),
                 arguments.data(),
                 environment.data(),
                 launch.working_directory.empty() ? nullptr : launch.working_directory.c_str(),
                 {given[0], given[1], given[2]},
                 launch.account,
                 launch.dies_with_starting_thread ? getpid() : 0,
                 sysconf(_SC_OPEN_MAX),
                 status_writer.get()};
  pid_t child = fork();
  if (child == 0) RunChild(plan);
  int fork_error = errno;
  for (platform::UniqueFd& descriptor : raised) descriptor.reset();
  status_writer.reset();
  if (child < 0) return failed(fork_error);
  setpgid(child, child);  // also here, so that the group exists whichever process runs first

  int child_error = 0;
  ssize_t received;
  do {
    received = read(status_reader.get(), &child_error, sizeof child_error);
  } while (received < 0 && errno == EINTR);
  status_reader.reset();
  if (received != 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed(received == static_cast<ssize_t>(sizeof child_error) && child_error != 0 ? child_error : ECHILD);
  }
  process_id_ = child;
  return platform::Status();
}

void ProgramProcess::KillAndReap() {
  if (process_id_ <= 0) return;
  // The program is not reaped yet, so its id cannot name another process or group here.
  kill(-process_id_, SIGKILL);
  kill(process_id_, SIGKILL);
  while (waitpid(process_id_, nullptr, 0) < 0 && errno == EINTR) {
  }
  process_id_ = 0;
}

pid_t ProgramProcess::Release() { return std::exchange(process_id_, 0); }

}  // namespace kovra::plugins
