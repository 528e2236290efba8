#include "platform/process_supervision.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/exit_codes.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace kovra::platform {
namespace {

// Everything the child needs, prepared in the parent: between fork and exec the child of a threaded
// process may only make async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
  std::string program;
  std::vector<std::string> argument_storage;
  std::vector<std::string> environment_storage;
  std::vector<char*> arguments;
  std::vector<char*> environment;
  bool die_with_parent = false;
  bool new_session = false;
  bool inherit_standard_error = false;
  int dev_null = -1;
  int standard_output = -1;  // -1: /dev/null
  int error_pipe = -1;  // write end; the child reports a failed start as its errno
  pid_t parent_id = 0;
  int descriptor_limit = 0;
  std::string working_directory;
};

// The program's name for a failure's text.
std::string ProgramName(const std::vector<std::string>& argument_vector) {
  return argument_vector.empty() ? std::string("a program") : argument_vector[0];
}

bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: argument 0 itself when it holds "/", else the first match in PATH.
Status ResolveProgram(const std::string& name, std::string* program) {
  if (name.empty()) return Status::Failed(ENOENT);
  if (name.find('/') != std::string::npos) {
    *program = name;
    return Status();
  }
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t end = directories.find(':');
    const std::string_view entry = directories.substr(0, end);
    const std::string directory(entry.empty() ? std::string_view(".") : entry);
    const std::string candidate = directory + "/" + name;
    if (IsExecutableFile(candidate)) {
      *program = candidate;
      return Status();
    }
    if (end == std::string_view::npos) break;
    directories.remove_prefix(end + 1);
  }
  return Status::Failed(ENOENT);
}

// The caller's environment with the entries of overrides set (same name replaced, others appended).
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) merged.emplace_back(*entry);
  for (const std::string& entry : overrides) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (std::string& existing : merged) {
      if (existing.compare(0, name.size(), name) == 0) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.push_back(entry);
  }
  return merged;
}

Status PreparePlan(const std::vector<std::string>& argument_vector, const ChildOptions& options, ChildPlan* plan) {
  if (argument_vector.empty()) return Status::Failed(EINVAL);
  if (Status resolved = ResolveProgram(argument_vector[0], &plan->program); !resolved.ok()) return resolved;
  plan->argument_storage = argument_vector;
  for (std::string& argument : plan->argument_storage) plan->arguments.push_back(argument.data());
  plan->arguments.push_back(nullptr);
  plan->environment_storage = MergeEnvironment(options.environment);
  for (std::string& entry : plan->environment_storage) plan->environment.push_back(entry.data());
  plan->environment.push_back(nullptr);
  plan->die_with_parent = options.die_with_parent;
  plan->new_session = options.new_session;
  plan->inherit_standard_error = options.inherit_standard_error;
  plan->working_directory = options.working_directory;
  plan->parent_id = ::getpid();
  struct rlimit limit {};
  plan->descriptor_limit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                               : 1 << 16;
  return Status();
}

[[noreturn]] void FailChild(const ChildPlan& plan, int error_number) {
  ssize_t ignored = ::write(plan.error_pipe, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child after fork; never returns.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  if (plan.new_session && ::setsid() < 0) FailChild(plan, errno);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(plan, errno);
    // The parent may have ended before the request was in place.
    if (::getppid() != plan.parent_id) ::_exit(127);
  }

  // Lift the sources above standard error first, so that no dup2 overwrites another one's source.
  const int input = ::fcntl(plan.dev_null, F_DUPFD_CLOEXEC, 3);
  const int output = ::fcntl(plan.standard_output >= 0 ? plan.standard_output : plan.dev_null, F_DUPFD_CLOEXEC, 3);
  int error = plan.inherit_standard_error ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  if (error < 0) error = ::fcntl(plan.dev_null, F_DUPFD_CLOEXEC, 3);
  if (input < 0 || output < 0 || error < 0) FailChild(plan, errno);
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(error, STDERR_FILENO) < 0)
    FailChild(plan, errno);

  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &default_action, nullptr);  // SIGKILL, SIGSTOP and reserved ones refuse
  }

  if (!plan.working_directory.empty() && ::chdir(plan.working_directory.c_str()) != 0) FailChild(plan, errno);

  // Every descriptor above standard error goes at exec; the error pipe stays usable until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.descriptor_limit; ++fd) {
      if (fd != plan.error_pipe) ::close(fd);
    }
  }

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program.c_str(), plan.arguments.data(), plan.environment.data());
  FailChild(plan, errno);
}

// Reads the child's report from the error pipe: 0 when the child reached exec (the pipe closed
// without a word), else the child's errno.
int ReadChildReport(int read_end) {
  int error_number = 0;
  size_t received = 0;
  auto* bytes = reinterpret_cast<char*>(&error_number);
  while (received < sizeof error_number) {
    const ssize_t n = ::read(read_end, bytes + received, sizeof error_number - received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  return received == sizeof error_number ? error_number : 0;
}

void WaitForPid(pid_t process_id, int* status) {
  while (::waitpid(process_id, status, 0) < 0 && errno == EINTR) {
  }
}

ChildExit ExitOfStatus(int status) {
  ChildExit result;
  result.process_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  result.system_code = FromProcessStatus(result.process_status);
  return result;
}

// Forks and runs the plan in the child (detached: through an intermediate child that ends at once).
// Gives the child's id (0 for a detached start), or the error number of what failed.
StatusOr<pid_t> Launch(ChildPlan& plan, bool detached) {
  UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (dev_null.get() < 0) return Status::FromErrno();
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return Status::FromErrno();
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);
  plan.dev_null = dev_null.get();
  plan.error_pipe = write_end.get();

  const pid_t child = ::fork();
  if (child < 0) return Status::FromErrno();
  if (child == 0) {
    if (!detached) RunChild(plan);
    if (::setsid() < 0) FailChild(plan, errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) FailChild(plan, errno);
    if (grandchild == 0) RunChild(plan);
    ::_exit(0);
  }
  write_end.reset();
  // For a detached start the pipe closes only when the grandchild has reached exec.
  const int error_number = ReadChildReport(read_end.get());
  if (detached || error_number != 0) {
    int status = 0;
    WaitForPid(child, &status);
  }
  if (error_number != 0) return Status::Failed(error_number);
  return detached ? 0 : child;
}

// The session of a running process, from /proc/<id>/stat; -1 when it has ended (a zombie included:
// it holds nothing any more) or cannot be read.
pid_t SessionOf(pid_t process_id) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(process_id));
  UniqueFd stat_file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!stat_file.valid()) return -1;
  char text[1024];
  const ssize_t length = ::read(stat_file.get(), text, sizeof text - 1);
  if (length <= 0) return -1;
  text[length] = '\0';
  // The command name in parentheses may hold anything; the fields after the last ')' are
  // "state ppid pgrp session ...".
  const char* after_name = std::strrchr(text, ')');
  char state = 0;
  int parent = 0;
  int group = 0;
  int session = 0;
  if (after_name == nullptr || std::sscanf(after_name + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4) {
    return -1;
  }
  return state == 'Z' || state == 'X' ? -1 : session;
}

// SIGKILL to every process of the session but the caller; how many were found.
int KillSession(pid_t session_id) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return 0;
  int found = 0;
  while (const dirent* entry = ::readdir(processes)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number <= 0) continue;
    const auto process_id = static_cast<pid_t>(number);
    if (process_id == ::getpid() || SessionOf(process_id) != session_id) continue;
    ++found;
    // Held by a descriptor and checked again through it, so that the signal cannot reach a process
    // that took the number of one that ended in between.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, process_id, 0)));
    if (!process.valid() || SessionOf(process_id) != session_id) continue;
    ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
  }
  ::closedir(processes);
  return found;
}

// cause's error number with the caller's words for what failed.
Status FailedAs(const Status& cause, std::string_view what) { return Status::Failed(cause.error_number(), what); }

}  // namespace

ChildProcess::~ChildProcess() {
  if (process_id_ > 0) {
    ::kill(process_id_, SIGKILL);
    Collect();
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : process_id_(std::exchange(other.process_id_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess discarded(std::move(*this));
    process_id_ = std::exchange(other.process_id_, 0);
  }
  return *this;
}

Status ChildProcess::Start(const std::vector<std::string>& argument_vector, const ChildOptions& options) {
  if (process_id_ > 0) return Status::Failed(EBUSY, "start " + ProgramName(argument_vector));
  ChildPlan plan;
  if (Status prepared = PreparePlan(argument_vector, options, &plan); !prepared.ok()) {
    return FailedAs(prepared, "start " + ProgramName(argument_vector));
  }
  const StatusOr<pid_t> child = Launch(plan, false);
  if (!child.ok()) return FailedAs(child.status(), "start " + ProgramName(argument_vector));
  process_id_ = child.value();
  return Status();
}

bool ChildProcess::WaitUntilEnded() const {
  if (process_id_ <= 0) return false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(process_id_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool ChildProcess::HasEnded() const {
  if (process_id_ <= 0) return false;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(process_id_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == process_id_;
}

Status ChildProcess::Signal(int signal_number) const {
  if (process_id_ <= 0) return Status::Failed(ESRCH, "signal a child that is not there");
  if (::kill(process_id_, signal_number) != 0) {
    return Status::FromErrno("signal process " + std::to_string(process_id_));
  }
  return Status();
}

ChildExit ChildProcess::Collect() {
  if (process_id_ <= 0) return ChildExit{};
  int status = 0;
  WaitForPid(process_id_, &status);
  process_id_ = 0;
  return ExitOfStatus(status);
}

Status StartDetachedProcess(const std::vector<std::string>& argument_vector, const ChildOptions& options) {
  ChildPlan plan;
  if (Status prepared = PreparePlan(argument_vector, options, &plan); !prepared.ok()) {
    return FailedAs(prepared, "start " + ProgramName(argument_vector));
  }
  plan.new_session = false;  // the intermediate child already made the session
  plan.die_with_parent = false;
  if (const StatusOr<pid_t> launched = Launch(plan, true); !launched.ok()) {
    return FailedAs(launched.status(), "start " + ProgramName(argument_vector));
  }
  return Status();
}

Status EndSession(pid_t session_id, std::chrono::milliseconds patience) {
  if (session_id <= 0) return Status::Failed(EINVAL, "end a session");
  const auto give_up_at = std::chrono::steady_clock::now() + patience;
  while (KillSession(session_id) > 0) {
    if (std::chrono::steady_clock::now() >= give_up_at) return Status::Failed(ETIMEDOUT, "end a session");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Status();
}

Status RunProgram(const std::vector<std::string>& argument_vector, const ChildOptions& options,
                  ChildExit* child_exit, std::string* output) {
  ChildPlan plan;
  if (Status prepared = PreparePlan(argument_vector, options, &plan); !prepared.ok()) {
    return FailedAs(prepared, "run " + ProgramName(argument_vector));
  }
  UniqueFd read_end;
  UniqueFd write_end;
  if (output != nullptr) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return Status::FromErrno("run " + ProgramName(argument_vector));
    read_end.reset(pipe_ends[0]);
    write_end.reset(pipe_ends[1]);
    plan.standard_output = write_end.get();
  }
  const StatusOr<pid_t> launched = Launch(plan, false);
  if (!launched.ok()) return FailedAs(launched.status(), "run " + ProgramName(argument_vector));
  const pid_t child = launched.value();
  if (output != nullptr) {
    write_end.reset();
    output->clear();
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buffer, static_cast<size_t>(n));
    }
  }
  int status = 0;
  WaitForPid(child, &status);
  if (child_exit != nullptr) *child_exit = ExitOfStatus(status);
  return Status();
}

}  // namespace kovra::platform
