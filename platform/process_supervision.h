// Starting, signalling and waiting for child processes: fork and exec with an argument vector, never
// through a shell.
//
// Every child starts clean: standard input, output and error on /dev/null (unless ChildOptions says
// otherwise), the signal mask empty, every signal disposition at its default, and every descriptor
// above standard error closed, whatever the caller left open. A child that cannot be started (its
// program missing or not executable, its working directory missing) is reported by Start with the
// child's error number; it never runs anything else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace kovra::platform {

struct ChildOptions {
  // The child is killed (SIGKILL) when the thread that started it ends, as a job object kills its
  // processes with the job. Start such a child from a thread that outlives it.
  bool die_with_parent = false;
  // The child leads a session of its own: no controlling terminal, and a terminal's Ctrl-C or hang-up
  // reaches only the caller.
  bool new_session = false;
  // The child's standard error is the caller's instead of /dev/null.
  bool inherit_standard_error = false;
  // "NAME=value" entries set in the child's copy of the caller's environment.
  std::vector<std::string> environment;
  // The child's current directory; empty keeps the caller's.
  std::string working_directory;
};

// How a child ended.
struct ChildExit {
  // The 8-bit status as a shell shows it: the exit status, or 128 + the signal's number for a child
  // ended by a signal (a SIGKILL gives 137).
  int process_status = 0;
  // process_status mapped through the exit-code table (0 gives 10000, 23 gives 10007; a status
  // outside the table, such as 1 or 137, is kept).
  int system_code = 0;
};

// One started child. Move-only; the object owns the child until Collect has reaped it. Destroying an
// object whose child was not collected kills (SIGKILL) and reaps it, so no child outlives its owner
// unseen and no zombie is left.
//
// Threads: Start and Collect belong to one owner thread. WaitUntilEnded and Signal may run on
// different threads at once; Signal is safe until Collect, because an ended child keeps its process
// id until it is collected. The caller orders Signal before Collect (for example with a lock).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argument_vector[0] (a path, or a name searched in PATH) with the whole vector as its
  // arguments. Failed with the error number when the child could not be started; the object stays
  // empty.
  Status Start(const std::vector<std::string>& argument_vector, const ChildOptions& options);

  // The child's process id; 0 when there is none.
  pid_t Id() const { return process_id_; }
  bool IsStarted() const { return process_id_ > 0; }

  // Blocks until the child has ended, without reaping it. False when there is no child.
  bool WaitUntilEnded() const;
  // Whether the child has ended, without blocking or reaping it. False when there is no child.
  bool HasEnded() const;
  // Sends signal_number to the child. Failed (ESRCH when there is no child) when the signal cannot
  // be sent. A child that has ended but is not collected yet takes the signal harmlessly.
  Status Signal(int signal_number) const;
  // Blocks until the child has ended, reaps it and empties the object.
  ChildExit Collect();
  // Gives the child up and empties the object: the child runs on, neither killed nor reaped by it
  // (when this process ends, the process that inherits the child reaps it). Returns its id.
  pid_t Release() { return std::exchange(process_id_, 0); }

 private:
  pid_t process_id_ = 0;
};

// Ends what is left of the session that an ended child led (a child started with new_session): the
// programs it started and theirs, as closing a job object ends the processes in it. Every process
// still in the session gets SIGKILL until none is left or `patience` has passed; a process that left
// the session (setsid) is not found. Ok when none is left; failed with ETIMEDOUT otherwise. The
// session's number cannot name another session meanwhile: it stays taken while any process is in
// the session.
Status EndSession(pid_t session_id, std::chrono::milliseconds patience);

// Starts argument_vector as a detached process: in a session of its own, not a child of the caller
// (nothing to reap), surviving the caller. Failed with the error number when the program could not
// be started.
Status StartDetachedProcess(const std::vector<std::string>& argument_vector, const ChildOptions& options);

// Runs argument_vector to its end. When output is given it receives everything the program wrote to
// its standard output. Failed with the error number when the program could not be started; else ok
// with *child_exit filled.
Status RunProgram(const std::vector<std::string>& argument_vector, const ChildOptions& options,
                  ChildExit* child_exit, std::string* output = nullptr);

}  // namespace kovra::platform
