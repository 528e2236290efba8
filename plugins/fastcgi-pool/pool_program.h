// Starting one back-end program of a pool, through the plug-ins' program starter.
//
// The program gets the application's listening socket as its standard input (FastCGI programs
// accept their connections from descriptor 0), /dev/null as standard output, the caller's descriptor
// (else /dev/null) as standard error, nothing else
// open, the signal mask empty and every disposition at its default, a process group of its own, and
// it is killed (SIGKILL) when the thread that started it ends, so no program outlives the worker.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/status.h"
#include "plugins/common/program_process.h"

namespace kovra::plugins::pool {

struct PoolProgramLaunch {
  // arguments[0] is a path (a relative one from the caller's current directory) or a name searched in
  // PATH.
  std::vector<std::string> arguments;
  std::vector<std::string> environment;     // "NAME=value" entries: the program's whole environment
  std::string working_directory;            // empty: the caller's
  int listen_socket = -1;                   // becomes the program's descriptor 0; the caller keeps it
  int error_output = -1;                    // becomes its descriptor 2 (-1: /dev/null); the caller keeps it
  const ProgramAccount* account = nullptr;  // nullptr: the caller's own account
};

// Starts the program into started. Ok when it runs; otherwise failed with the error number of what
// failed (no such program, the working directory, the drop to the account, clone) and nothing ran. A
// program that cannot fully drop to the account never runs. The caller waits for the program through
// started (WaitForExit, directly or through the program launcher); destroying it kills the program.
platform::Status StartPoolProgram(const PoolProgramLaunch& launch, ProgramProcess& started);

}  // namespace kovra::plugins::pool
