#include "platform/program_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <memory>

#include "platform/unique_fd.h"

namespace kovra::platform {
namespace {

// Everything the child needs, prepared in the parent: the child shares the parent's memory and
// calls async-signal-safe functions only, on a stack of its own.
struct ChildPlan {
  const char* path;
  char* const* arguments;
  char* const* environment;
  const char* working_directory;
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
  // Written by the child when it ends before the exec; read once the child has left.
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
  if (plan.drops_account) {
    if (!RunsAsPlannedAccount(plan) &&
        (syscall(SYS_setgroups, plan.group_count, plan.groups) != 0 ||
         syscall(SYS_setresgid, plan.group_id, plan.group_id, plan.group_id) != 0 ||
         syscall(SYS_setresuid, plan.user_id, plan.user_id, plan.user_id) != 0)) {
      FailChild(plan, errno);
    }
    // Fail closed: the program never runs with any of the parent's identity left.
    if (!RunsAsPlannedAccount(plan) ||
        (plan.user_id != 0 && (syscall(SYS_setuid, 0) == 0 || syscall(SYS_setresuid, -1, 0, -1) == 0))) {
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

}  // namespace

pid_t StartProgramChild(const ProgramChild& program) {
  ChildPlan plan{};
  // Descriptors below 3 are first moved up, so that the child's dup2 calls cannot overwrite one
  // another.
  const int given[3] = {program.standard_input, program.standard_output, program.standard_error};
  UniqueFd raised[3];
  for (int index = 0; index < 3; ++index) {
    plan.standard_descriptors[index] = given[index];
    if (given[index] < 0) {
      errno = EBADF;
      return -1;
    }
    if (given[index] < 3) {
      raised[index].reset(fcntl(given[index], F_DUPFD_CLOEXEC, 3));
      if (!raised[index].valid()) return -1;
      plan.standard_descriptors[index] = raised[index].get();
    }
  }
  plan.path = program.path;
  plan.arguments = program.arguments;
  plan.environment = program.environment;
  plan.working_directory = program.working_directory;
  if (program.account != nullptr) {
    plan.drops_account = true;
    plan.user_id = program.account->user_id;
    plan.group_id = program.account->group_id;
    plan.groups = program.account->supplementary_groups.data();
    plan.group_count = program.account->supplementary_groups.size();
  }
  plan.parent = program.dies_with_starting_thread ? getpid() : 0;
  plan.open_max = sysconf(_SC_OPEN_MAX);
  sigemptyset(&plan.no_signals);
  plan.default_action.sa_handler = SIG_DFL;
  sigemptyset(&plan.default_action.sa_mask);

  // The child's own stack; the caller's is in use by this very call.
  constexpr size_t kChildStackSize = 64 * 1024;
  const std::unique_ptr<char[]> stack(new char[kChildStackSize]);
  sigset_t all_signals;
  sigset_t previous;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  const pid_t child = clone(RunChild, stack.get() + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) {
    errno = clone_error;
    return -1;
  }
  if (plan.error != 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = plan.error;
    return -1;
  }
  setpgid(child, child);  // done by the child already; harmless once it has executed the program
  return child;
}

}  // namespace kovra::platform
