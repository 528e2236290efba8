/*
 * Tests the child-process helpers on Linux by running real programs and reading back what they see
 * through /proc. RunProgram runs a program to its end and returns its exit and output.
 * ChildProcess splits the same work into start, signal, wait, collect and release steps, and
 * collecting frees the process id. StartDetachedProcess and EndSession cover programs that run in
 * a session of their own. The one test that changes the caller's signal state restores it before
 * checking any result.
 */
#include "platform/process_supervision.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/files/tests/temp_dir.h"
#include "server/service/tests/wait_until.h"

namespace kovra::platform {
namespace {

using kovra::testing::ReadFileBytes;
using kovra::testing::TempDir;
using kovra::testing::WaitUntil;

// Runs the program to its end and returns what it wrote to standard output. If the start fails,
// the failure is recorded under the program's name, and the output stays as RunProgram left it,
// which starts out empty.
std::string OutputOf(const std::vector<std::string>& argument_vector, const ChildOptions& options = {}) {
  ChildExit child_exit;
  std::string output;
  EXPECT_TRUE(RunProgram(argument_vector, options, &child_exit, &output).ok()) << argument_vector[0];
  return output;
}

// A /proc status line reads "Name:\tvalue", so the value starts two bytes past the name (the colon
// and the tab) and runs to the next newline. For "SigBlk:\t0000000000000000\n" it gives the
// sixteen digits. A field that is not there gives an empty string, and a value on a last line with
// no newline runs to the end of the text.
std::string StatusField(const std::string& status, const std::string& name) {
  const size_t at = status.find(name + ":\t");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return status.substr(start, status.find('\n', start) - start);
}

TEST(ChildProcessTest, ChildStartsClean) {
  // What the caller leaves behind must not reach the child: a descriptor without close-on-exec, a
  // blocked signal, an ignored signal.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {}, previous_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous_action), 0);

  // Each probe is a separate child started while the descriptor is open, SIGUSR2 is blocked and
  // SIGHUP is ignored, so each one shows what start-up does to that state.
  const std::string descriptors = OutputOf({"ls", "-1", "/proc/self/fd"});
  const std::string status = OutputOf({"cat", "/proc/self/status"});
  const std::string input = OutputOf({"readlink", "/proc/self/fd/0"});
  const std::string error_target = OutputOf({"readlink", "/proc/self/fd/2"});

  ::sigaction(SIGHUP, &previous_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);

  EXPECT_EQ(descriptors, "0\n1\n2\n3\n");  // 3 is the listing's own directory
  // Both masks read all zeros, so the child did not get the blocked SIGUSR2 or the ignored SIGHUP.
  EXPECT_EQ(StatusField(status, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(status, "SigIgn"), "0000000000000000");
  // With default options, standard input and standard error point at /dev/null, and only standard
  // output carries the captured text.
  EXPECT_EQ(input, "/dev/null\n");
  EXPECT_EQ(error_target, "/dev/null\n");
}

TEST(ChildProcessTest, EnvironmentAndWorkingDirectoryAreApplied) {
  TempDir folder;
  ChildOptions options;
  options.environment = {"KOVRA_TEST_VALUE=one two", "HOME=/nowhere"};
  options.working_directory = folder.path();
  // The value holding a space comes through as one variable, HOME shows the given entry rather
  // than the caller's, and $(pwd) shows the working directory.
  EXPECT_EQ(OutputOf({"/bin/sh", "-c", "echo \"$KOVRA_TEST_VALUE|$HOME|$(pwd)\""}, options),
            "one two|/nowhere|" + folder.path() + "\n");
}

TEST(ChildProcessTest, ExitStatusesGoThroughTheExitCodeTable) {
  struct Case {
    const char* script;
    int process_status;
    int system_code;
  };
  // A death by signal gives 128 plus the signal number, so 9 gives 137 and 15 gives 143. In
  // system_code some statuses map to other values, while 1 and the signal statuses pass through
  // unchanged.
  const Case cases[] = {
      {"exit 0", 0, 10000},     {"exit 1", 1, 1},          {"exit 23", 23, 10007},
      {"exit 27", 27, 10011},   {"kill -9 $$", 137, 137},  {"kill -15 $$", 143, 143},
  };
  for (const Case& test_case : cases) {
    ChildExit child_exit;
    ASSERT_TRUE(RunProgram({"/bin/sh", "-c", test_case.script}, {}, &child_exit).ok());
    EXPECT_EQ(child_exit.process_status, test_case.process_status) << test_case.script;
    EXPECT_EQ(child_exit.system_code, test_case.system_code) << test_case.script;
  }
}

TEST(ChildProcessTest, AChildThatCannotStartIsReportedWithItsError) {
  TempDir folder;
  struct Case {
    std::vector<std::string> argument_vector;
    std::string working_directory;
    int error_number;
  };
  // ENOENT covers three cases: a missing path, a bare name not found on the search path, and a
  // working directory that does not exist. In every case the object stays unstarted.
  const Case cases[] = {
      {{folder.File("missing-program")}, "", ENOENT},
      {{"kovra-no-such-program-in-path"}, "", ENOENT},
      {{folder.path()}, "", EACCES},  // a folder cannot be executed
      {{"/bin/true"}, folder.File("missing-folder"), ENOENT},
  };
  for (const Case& test_case : cases) {
    ChildProcess child;
    ChildOptions options;
    options.working_directory = test_case.working_directory;
    EXPECT_EQ(child.Start(test_case.argument_vector, options).error_number(), test_case.error_number)
        << test_case.argument_vector[0];
    EXPECT_FALSE(child.IsStarted());
  }
  // StartDetachedProcess also returns the start error, so the caller learns that the program is
  // missing.
  EXPECT_EQ(StartDetachedProcess({folder.File("missing-program")}, {}).error_number(), ENOENT);
}

TEST(ChildProcessTest, AnEndedChildIsSignalledHarmlesslyUntilCollected) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"sleep", "1000"}, {}).ok());
  // The id is kept so that, after collection, kill(pid, 0) can show the process is gone.
  const pid_t process_id = child.Id();
  EXPECT_FALSE(child.HasEnded());
  ASSERT_TRUE(child.Signal(SIGTERM).ok());
  ASSERT_TRUE(child.WaitUntilEnded());
  EXPECT_TRUE(child.HasEnded());
  // Ended but not collected: the id still names this child.
  EXPECT_TRUE(child.Signal(SIGTERM).ok());
  const ChildExit child_exit = child.Collect();
  // The sleep dies of SIGTERM, which Collect reports as 128 + 15 = 143.
  EXPECT_EQ(child_exit.process_status, 128 + SIGTERM);
  EXPECT_FALSE(child.IsStarted());
  // Once collected, the object holds no process, so Signal fails instead of reaching an id the
  // system may have given out again.
  EXPECT_FALSE(child.Signal(SIGTERM).ok());
  EXPECT_EQ(::kill(process_id, 0), -1);
}

TEST(ChildProcessTest, DestroyingAnUncollectedChildEndsItUnlessReleased) {
  pid_t process_id = 0;
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start({"sleep", "1000"}, {}).ok());
    process_id = child.Id();
  }
  // A zombie would still answer kill(pid, 0) with 0, so ESRCH shows the destructor both ended the
  // child and reaped it.
  EXPECT_EQ(::kill(process_id, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // A child given up runs on after its object is gone.
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start({"sleep", "1000"}, {}).ok());
    // Release hands back the id and leaves the object empty, so its destructor leaves the process
    // alone.
    process_id = child.Release();
    EXPECT_FALSE(child.IsStarted());
    EXPECT_FALSE(child.HasEnded());
  }
  // The process is still alive after its object is gone, so the test kills and reaps it itself.
  EXPECT_EQ(::kill(process_id, 0), 0);
  ::kill(process_id, SIGKILL);
  ::waitpid(process_id, nullptr, 0);
}

TEST(ChildProcessTest, ADetachedProcessRunsInASessionOfItsOwn) {
  TempDir folder;
  const std::string report = folder.File("report");
  ChildOptions options;
  options.environment = {"KOVRA_TEST_VALUE=detached"};
  // The sixth field of /proc/<pid>/stat is the session id. The shell writes it, with the
  // environment value, to a temporary name and then renames the file, so the poll never reads a
  // half-written report.
  ASSERT_TRUE(StartDetachedProcess(
      {"/bin/sh", "-c", "echo \"$(cut -d' ' -f6 /proc/$$/stat) $KOVRA_TEST_VALUE\" > " + report + ".tmp && mv " + report +
                            ".tmp " + report},
      options).ok());
  // The poll is needed because the detached process is not this test's child and cannot be waited
  // for.
  ASSERT_TRUE(WaitUntil([&] { return !ReadFileBytes(report).empty(); }));
  const std::string text = ReadFileBytes(report);
  // stoi reads the leading session number and stops at the space.
  const pid_t session = std::stoi(text);
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(text.find(" detached\n"), std::string::npos);
}

// The state letter sits two bytes after the last ')' in the stat line, so a command name holding
// ')' or spaces cannot shift it. For "123 (sleep) S ..." the letter is 'S'. A missing file or a
// zombie ('Z') counts as not running.
bool Runs(pid_t process_id) {
  const std::string stat = ReadFileBytes("/proc/" + std::to_string(process_id) + "/stat");
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] != 'Z';
}

TEST(ChildProcessTest, EndingASessionEndsWhatItsLeaderLeftButNotWhatLeftTheSession) {
  TempDir folder;
  const std::string report = folder.File("report");
  // The leader starts a program that stays in its session and one that makes a session of its own,
  // notes both, and then ends.
  ChildOptions options;
  // A new session takes its leader's process id as the session id, which is why EndSession is
  // given leader.Id().
  options.new_session = true;
  ChildProcess leader;
  // The pause of 0.2 seconds gives both background programs time to start, and setsid time to take
  // effect, before the ids are written.
  ASSERT_TRUE(leader
                  .Start({"/bin/sh", "-c",
                          "sleep 600 & stays=$!; setsid sleep 600 & left=$!; sleep 0.2; echo $stays $left > " +
                              report + ".tmp && mv " + report + ".tmp " + report},
                         options)
                  .ok());
  const pid_t session = leader.Id();
  ASSERT_TRUE(WaitUntil([&] { return !ReadFileBytes(report).empty(); }));
  // Collecting the leader leaves only its children in the session, so EndSession is tested on a
  // session whose leader is gone.
  leader.Collect();
  pid_t stays = 0;
  pid_t left = 0;
  // The report holds the id of the sleep that stayed in the session, then the id of the one that
  // left it.
  ASSERT_EQ(std::sscanf(ReadFileBytes(report).c_str(), "%d %d", &stays, &left), 2);
  ASSERT_TRUE(Runs(stays));

  // EndSession ends the sleep left in the session but not the one that moved to a session of its
  // own through setsid.
  EXPECT_TRUE(EndSession(session, std::chrono::seconds(10)).ok());
  EXPECT_FALSE(Runs(stays));
  EXPECT_TRUE(Runs(left));
  ::kill(left, SIGKILL);
  // An empty session is ended at once.
  EXPECT_TRUE(EndSession(session, std::chrono::milliseconds(0)).ok());
}

}  // namespace
}  // namespace kovra::platform
