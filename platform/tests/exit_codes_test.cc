#include "platform/exit_codes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kovra::platform {
namespace {

TEST(ExitCodes, MapToEightBitStatusesAndBack) {
  struct Case {
    int system_code;
    int process_status;
  };
  const Case cases[] = {
      {kExitSuccess, 0},       {kExitReserved1, 17},    {kExitReserved2, 18},
      {kExitInstallFailed, 19}, {kExitRemoveFailed, 20}, {kExitNoServer, 23},
      {kExitNoAllocationGranularity, 25}, {kExitJobObjectFailed, 26}, {kExitTlsSetupFailed, 27},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToProcessStatus(c.system_code), c.process_status) << c.system_code;
    EXPECT_EQ(FromProcessStatus(c.process_status), c.system_code) << c.process_status;
  }
}

TEST(ExitCodes, LeaveOtherValuesAlone) {
  EXPECT_EQ(ToProcessStatus(10005), 21);  // any other code: its low byte
  EXPECT_EQ(FromProcessStatus(1), 1);
  EXPECT_EQ(FromProcessStatus(134), 134);  // for example a status after SIGABRT
  EXPECT_EQ(FromProcessStatus(21), 21);    // 10005 is not one of the system's codes
}

// Runs ExitProcess in a child whose standard output is a pipe; returns what the child printed.
std::string RunExitProcessInChild(int system_code, const char* text, int& exit_status) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "<pipe failed>";
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    std::fputs(text, stdout);  // stays in the stdio buffer: a pipe is fully buffered
    ExitProcess(system_code);
  }
  close(pipe_ends[1]);
  std::string output;
  char buffer[256];
  for (ssize_t count; (count = read(pipe_ends[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, count);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(ExitProcess, FlushesStandardOutputAndEndsWithTheMappedStatus) {
  int status = -1;
  EXPECT_EQ(RunExitProcessInChild(kExitNoServer, "no server", status), "no server");
  EXPECT_EQ(status, 23);
  EXPECT_EQ(RunExitProcessInChild(kExitSuccess, "Service installed.", status), "Service installed.");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kovra::platform
