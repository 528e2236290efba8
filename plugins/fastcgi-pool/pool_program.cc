#include "plugins/fastcgi-pool/pool_program.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kovra::plugins::pool {
namespace {

constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char folder[PATH_MAX];
  return getcwd(folder, sizeof folder) != nullptr ? std::string(folder) + "/" + path : path;
}

bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The file to execute, absolute because the child changes its directory first: a name with "/" is
// the file itself, a bare name is searched in PATH.
int ResolveProgram(const std::string& name, std::string& path) {
  if (name.find('/') != std::string::npos) {
    path = Absolute(name);
    return 0;
  }
  const char* search_path = std::getenv("PATH");
  std::string_view folders = search_path != nullptr ? search_path : kDefaultSearchPath;
  for (;;) {
    const size_t end = folders.find(':');
    const std::string_view folder = folders.substr(0, end);
    const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
    if (IsExecutableFile(candidate)) {
      path = Absolute(candidate);
      return 0;
    }
    if (end == std::string_view::npos) return ENOENT;
    folders.remove_prefix(end + 1);
  }
}

// Everything the child needs, prepared before fork: the worker has many threads, so the child calls
// async-signal-safe functions only.
struct ChildPlan {
  const char* path;
  char* const* arguments;
  char* const* environment;
  const char* working_directory;  // nullptr: keep
  int listen_socket;
  int null_device;
  const ProgramAccount* account;
  pid_t parent;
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
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) sigaction(signal_number, &default_action, nullptr);
  if (dup2(plan.listen_socket, 0) < 0 || dup2(plan.null_device, 1) < 0 || dup2(plan.null_device, 2) < 0) {
    FailChild(plan.status_descriptor, errno);
  }
  if (plan.account != nullptr) {
    const ProgramAccount& account = *plan.account;
    if (setgroups(account.supplementary_groups.size(), account.supplementary_groups.data()) != 0 ||
        setgid(account.group_id) != 0 || setuid(account.user_id) != 0) {
      FailChild(plan.status_descriptor, errno);
    }
    // Fail closed: nothing of the worker's identity may be left.
    if (getuid() != account.user_id || geteuid() != account.user_id || getgid() != account.group_id ||
        getegid() != account.group_id || (account.user_id != 0 && setuid(0) == 0)) {
      FailChild(plan.status_descriptor, EPERM);
    }
  }
  // After the drop: a change of credentials clears the parent-death signal. The check after it
  // catches a parent that ended before the signal was armed.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(plan.status_descriptor, errno);
  if (getppid() != plan.parent) _exit(127);
  if (plan.working_directory != nullptr && chdir(plan.working_directory) != 0) FailChild(plan.status_descriptor, errno);
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long open_max = sysconf(_SC_OPEN_MAX);
    for (long descriptor = 3; descriptor < open_max; ++descriptor)
      fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
  }
  execve(plan.path, plan.arguments, plan.environment);
  FailChild(plan.status_descriptor, errno);
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view command_line) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (char c : command_line) {
    if (c == '"') {
      quoted = !quoted;
      in_argument = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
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

int StartPoolProgram(const PoolProgramLaunch& launch, pid_t& started) {
  started = 0;
  if (launch.arguments.empty() || launch.arguments[0].empty()) return ENOENT;
  if (launch.listen_socket < 0) return EBADF;
  std::string path;
  if (int error = ResolveProgram(launch.arguments[0], path); error != 0) return error;

  std::vector<char*> arguments;
  for (const std::string& argument : launch.arguments) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> environment;
  for (const std::string& entry : launch.environment) environment.push_back(const_cast<char*>(entry.c_str()));
  environment.push_back(nullptr);

  // Descriptors below 3 are moved up first, so that the child's dup2 calls cannot overwrite one another.
  const int listen_socket = fcntl(launch.listen_socket, F_DUPFD_CLOEXEC, 3);
  if (listen_socket < 0) return errno;
  const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  int status_pipe[2] = {-1, -1};
  if (null_device < 0 || pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    close(listen_socket);
    if (null_device >= 0) close(null_device);
    return error;
  }
  const ChildPlan plan{
      path.c_str(),       arguments.data(),
      environment.data(), launch.working_directory.empty() ? nullptr : launch.working_directory.c_str(),
      listen_socket,      null_device,
      launch.account,     getpid(),
      status_pipe[1]};
  const pid_t child = fork();
  if (child == 0) RunChild(plan);
  const int fork_error = errno;
  close(listen_socket);
  close(null_device);
  close(status_pipe[1]);
  if (child < 0) {
    close(status_pipe[0]);
    return fork_error;
  }
  setpgid(child, child);  // also here, so that the group exists whichever process runs first

  // A successful exec closes the pipe empty; a failure before it writes its errno.
  int child_error = 0;
  ssize_t received;
  do {
    received = read(status_pipe[0], &child_error, sizeof child_error);
  } while (received < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (received != 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return received == static_cast<ssize_t>(sizeof child_error) && child_error != 0 ? child_error : ECHILD;
  }
  started = child;
  return 0;
}

}  // namespace kovra::plugins::pool
