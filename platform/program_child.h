// Starting a program in a child process that shares the caller's memory until it executes the
// program, as posix_spawn's children do (it has no step for an account or a death signal): no page
// tables are copied, so a start costs the same however large and busy the caller is. Used by the
// plug-ins' programs started directly and by the program launcher.
#pragma once

#include <sys/types.h>

#include "platform/process_account.h"

namespace kovra::platform {

struct ProgramChild {
  const char* path = nullptr;  // absolute: the child changes its folder before it executes
  char* const* arguments = nullptr;    // ended by nullptr
  char* const* environment = nullptr;  // the whole environment, ended by nullptr
  const char* working_directory = nullptr;  // nullptr: the caller's
  // The caller's descriptors that become the program's 0, 1 and 2; the caller keeps them.
  int standard_input = -1;
  int standard_output = -1;
  int standard_error = -1;
  // The account the program runs under; nullptr: the caller's. A caller that runs as the account
  // already starts the program as it is. Otherwise the child drops to it for good (groups, group ids,
  // user ids) and the program never runs when anything of the caller's identity is left.
  const Account* account = nullptr;
  // The child is killed (SIGKILL) when the thread that started it ends.
  bool dies_with_starting_thread = false;
};

// Starts the program: every signal disposition at its default and none blocked, a process group of
// its own, its three descriptors and nothing else open. The child's process id, or -1 with errno the
// reason (a missing or non-executable program, a missing folder, the drop to the account, clone);
// nothing runs then and no child is left. The calling thread waits until the child has executed the
// program or ended.
pid_t StartProgramChild(const ProgramChild& program);

}  // namespace kovra::platform
