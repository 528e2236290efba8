/*
 * Resolves a program's path and starts it either as the worker's own child or through the root
 * program launcher, then owns it until it is waited for, killed or released. A process_id_ above
 * zero marks ownership, and a launched_.Id() above zero sends every later call down the launcher
 * path. Otherwise end_notice_ holds the child's pidfd, or nothing when the system gives none. On
 * the direct path, KillAndReap and WaitForExit kill the process group and clear the state once the
 * program is reaped, so the destructor then has nothing left to kill.
 */
#include "plugins/common/program_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "platform/program_child.h"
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
  // Joined without normalising: "bin/app" in /srv becomes "/srv/bin/app", and if getcwd fails the
  // result is "/bin/app".
  if (!path.empty() && path[0] == '/') return path;
  return CurrentDirectory() + "/" + path;
}

// The path to execute: a text holding "/" names the file itself; a bare name is searched in PATH.
// Absolute, because the child changes its directory before it executes.
// Failed with ENOENT when no folder of PATH holds an executable file of that name.
platform::StatusOr<std::string> ResolveExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return Absolute(name);
  const char* search_path = std::getenv("PATH");
  // An unset PATH falls back to the built-in list; a set but empty PATH is a single empty folder,
  // searched as ".".
  std::string_view folders = search_path != nullptr ? search_path : kDefaultSearchPath;
  while (true) {
    size_t end = folders.find(':');
    std::string folder(folders.substr(0, end));
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat status {};
    // A directory, or a file without execute permission, is passed over so the search goes on to
    // later folders.
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return Absolute(candidate);
    }
    if (end == std::string_view::npos) return platform::Status::Failed(ENOENT, "find " + name);
    folders.remove_prefix(end + 1);
  }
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
    // Quotes toggle and are dropped, and they mark an argument even when it is empty, so "" yields
    // one empty argument; there are no escapes: a "b c"d gives "a" and "b cd".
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
  // "/usr/bin/app" gives "/usr/bin", and "/app" gives "/".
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
  // One program per object: a second Start before the first is reaped fails with EBUSY.
  if (process_id_ > 0) return failed(EBUSY);
  if (launch.arguments.empty() || launch.arguments[0].empty()) return failed(ENOENT);
  const platform::StatusOr<std::string> resolved = ResolveExecutable(launch.arguments[0]);
  if (!resolved.ok()) return failed(resolved.status().error_number());
  const std::string& path = resolved.value();

  // The launcher is used only when an account is asked for and the platform reports a launcher
  // socket; otherwise the program starts directly, even with an account.
  const int launcher = launch.account != nullptr ? platform::ProgramLauncherSocket() : -1;
  if (launcher >= 0) return StartThroughLauncher(launcher, launch, path);

  std::vector<char*> arguments;
  // The pointers borrow launch's strings, which outlive the start; const_cast only fits the char*
  // arrays the child start takes.
  for (const std::string& argument : launch.arguments) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  std::vector<char*> environment;
  for (const std::string& entry : launch.environment) {
    if (!platform::IsProgramLauncherEntry(entry)) environment.push_back(const_cast<char*>(entry.c_str()));
  }
  environment.push_back(nullptr);

  platform::ProgramChild child_plan;
  child_plan.path = path.c_str();
  child_plan.arguments = arguments.data();
  child_plan.environment = environment.data();
  child_plan.working_directory = launch.working_directory.empty() ? nullptr : launch.working_directory.c_str();
  child_plan.standard_input = launch.standard_input;
  child_plan.standard_output = launch.standard_output;
  child_plan.standard_error = launch.standard_error;
  child_plan.account = launch.account;
  child_plan.dies_with_starting_thread = launch.dies_with_starting_thread;
  const pid_t child = platform::StartProgramChild(child_plan);
  if (child < 0) return failed(errno);
  // From here on the object owns the child; if pidfd_open fails, -1 is stored and WaitForExit
  // sleeps in steps instead of polling.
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
  // Launcher path: the launcher program's Kill and an unbounded wait take the place of the signals
  // and waitpid below, and the status is dropped.
  if (launched_.Id() > 0) {
    launched_.Kill();
    [[maybe_unused]] const std::optional<int> status = launched_.WaitForExit(std::chrono::milliseconds::max());
    process_id_ = 0;
    return;
  }
  // The program is not reaped yet, so its id cannot name another process or group here.
  kill(-process_id_, SIGKILL);
  // A second kill for the program itself reaches it even if no group of that id exists.
  kill(process_id_, SIGKILL);
  // Retried only on EINTR; any other error, such as ECHILD when the program was reaped elsewhere,
  // just ends the loop.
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
    // si_pid stays 0 when WNOHANG finds the program still running, which tells "not yet" apart
    // from "ended".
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
    // Rounded up, so a remainder under a millisecond still waits 1 ms and the loop does not spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (end_notice_.valid()) {
      pollfd watched{end_notice_.get(), POLLIN, 0};
      // poll wakes when the pidfd turns readable or when the timeout runs out; the timeout is
      // capped at 2^30 ms to fit an int. The loop then looks again, so EINTR costs only one more
      // pass.
      poll(&watched, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    } else {
      // Without a pidfd the loop sleeps at most 10 ms per pass: 25 ms left gives 10, 10, then 5.
      std::this_thread::sleep_for(std::min(left, kWaitStep));
    }
  }
}

int ProgramProcess::EndDescriptor() const {
  if (process_id_ <= 0) return -1;
  return launched_.Id() > 0 ? launched_.EndDescriptor() : end_notice_.get();
}

pid_t ProgramProcess::Release() {
  // The pidfd is closed, so EndDescriptor then returns -1; the caller reaps by process id alone.
  end_notice_.reset();
  if (launched_.Id() > 0) launched_.Release();
  return std::exchange(process_id_, 0);
}

}  // namespace kovra::plugins
