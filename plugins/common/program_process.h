// Starting the outside programs of the plug-ins (CGI programs, FastCGI back ends) with an argument
// vector, never a shell. The worker's pages are not copied (no fork): the child shares the worker's
// memory until it executes the program, as posix_spawn's does, so a burst of starts does not hold up
// the worker's other threads.
//
// A started program has exactly the caller's three descriptors as its standard input, output and
// error and nothing else open, the environment it is given and nothing of the worker's, the signal
// mask empty and every disposition at its default, and a process group of its own, so that it and
// whatever it starts can be killed together. When an account is given it runs under that account;
// a child that cannot fully drop to it exits before running anything.
//
// When the worker runs a program launcher (platform/program_launcher.h) and an account is given, the
// program is started through the launcher instead: a child of the launcher, which stays root, so a
// worker that has given root up still starts its programs under their account. The object then
// holds the program's channel to the launcher in place of a child of its own; everything below holds
// the same, except where it says otherwise. Without a launcher (a worker not started as root, a unit
// test) the program is the caller's own child, as above.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_account.h"
#include "platform/program_launcher.h"
#include "platform/status.h"
#include "platform/unique_fd.h"

namespace kovra::plugins {

// The account a program runs under.
using ProgramAccount = platform::Account;

// The account of programs started by a worker running as root: the service account of the platform
// layer ("www-data", else "nobody"), the one the worker itself moves to once its plug-ins are loaded.
// nullopt when the worker does not run as root or neither account exists; programs then keep the
// worker's own account. Reads the account database; call once at start-up.
std::optional<ProgramAccount> ResolveProgramAccount();

// A command line as an argument vector: split at blanks and tabs outside double quotes, the quotes
// removed. No shell is involved.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

// The program's folder: the first argument up to its last "/", without it ("/" for a program in the
// root); empty when the program has no "/", and it then starts in the worker's current directory.
std::string ProgramFolder(const std::vector<std::string>& arguments);

struct ProgramLaunch {
  // arguments[0] is a path (a relative one is taken from the caller's current directory) or a name
  // searched in the worker's PATH.
  std::vector<std::string> arguments;
  // The program's whole environment, "NAME=value" entries.
  std::vector<std::string> environment;
  // The program's current directory; empty keeps the caller's.
  std::string working_directory;
  // The caller's descriptors that become the program's 0, 1 and 2; the caller keeps and closes them.
  int standard_input = -1;
  int standard_output = -1;
  int standard_error = -1;
  // nullptr: the caller's own account. A caller that already runs as this account (a worker that
  // has moved to it since it resolved it) starts the program as it is.
  const ProgramAccount* account = nullptr;
  // The program is killed (SIGKILL) when the thread that started it ends, and so when the worker
  // ends however it ends, as a job object takes its processes along. Start such a program from a
  // thread that outlives it: one that waits for the program, or one that lives as long as the worker.
  // Only the program itself gets the signal, not what it has started. Through the launcher the
  // program ends when its ProgramProcess goes away or the worker ends, whichever thread started it.
  bool dies_with_starting_thread = false;
};

// One started program. Move-only. Destroying the object, like KillAndReap, kills the program's
// process group and reaps the program, so no program outlives its request and no zombie is left,
// unless Release gave the program to the caller. One owner thread at a time.
class ProgramProcess {
 public:
  ProgramProcess() = default;
  ~ProgramProcess();
  ProgramProcess(ProgramProcess&& other) noexcept;
  ProgramProcess& operator=(ProgramProcess&& other) noexcept;
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Ok when the program runs; otherwise failed with the error number of what failed (a missing or
  // non-executable program, a missing working directory, the drop to the account, clone), and nothing
  // ran.
  platform::Status Start(const ProgramLaunch& launch);

  pid_t Id() const { return process_id_; }

  // SIGKILL to the program's process group, then waits for the program. Nothing when not started.
  void KillAndReap();

  // Waits up to timeout for the program to end and reaps it: its wait status as waitpid gives it, or
  // nullopt when it still runs. Once it has been reaped the object holds no program.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

  // A descriptor that turns readable when the program has ended, for a caller that waits for other
  // descriptors as well: poll it, then call WaitForExit. -1 when the object holds no program (or the
  // system gives no such descriptor: WaitForExit with a timeout then). The object keeps it.
  int EndDescriptor() const;

  // Gives the program up without killing it and returns its process id (0 when not started): the
  // caller now reaps it (waitpid). A program started through the launcher is no child of the
  // caller's: the launcher lets it run and reaps it, and it ends with the worker.
  pid_t Release();

 private:
  platform::Status StartThroughLauncher(int launcher, const ProgramLaunch& launch, const std::string& path);

  pid_t process_id_ = 0;
  // The direct path: the program's pidfd, readable once it has ended.
  platform::UniqueFd end_notice_;
  // The launcher's path.
  platform::LauncherProgram launched_;
};

}  // namespace kovra::plugins
