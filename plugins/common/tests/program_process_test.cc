/*
 * Tests ProgramProcess and its helpers by starting real shell programs on the fixture's pipes:
 * what a program receives (descriptors, environment, signal state, its own process group, working
 * directory), how failed starts are reported, running under the programs' account, waiting for an
 * exit, killing and reaping a whole group, and starting through a launcher process. Programs
 * report by writing to the output pipe, which the test reads after closing every write end it
 * holds. The command-line splitting and program-folder helpers are tested as well.
 */
#include "plugins/common/program_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace kovra::plugins {
namespace {

// Whether a process is gone: no such process, or a zombie that its new parent has yet to reap. One
// that ends between the open and the read fails the read (ESRCH): gone as well.
bool ProcessGone(pid_t process_id) {
  // The stat file exists only while the process does; a failed open means it is gone.
  const int stat = open(("/proc/" + std::to_string(process_id) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (stat < 0) return true;
  char text[512];
  const ssize_t length = read(stat, text, sizeof text - 1);
  close(stat);
  // The state field follows the ") " that closes the command name, so ") Z " marks a zombie.
  return length <= 0 || std::string_view(text, static_cast<size_t>(length)).find(") Z ") != std::string_view::npos;
}

class ProgramProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the pattern's own buffer is passed.
    std::string pattern = ::testing::TempDir() + "kovra-program-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    chmod(folder_.c_str(), 0755);  // programs may run as another account
    // Close-on-exec keeps the test's pipe ends out of the programs it starts; the first test
    // checks that only descriptors 0 to 2 remain.
    ASSERT_EQ(pipe2(input_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output_, O_CLOEXEC), 0);
  }
  void TearDown() override {
    // -1 marks ends that ReadOutput has already closed.
    for (int descriptor : {input_[0], input_[1], output_[0], output_[1]}) {
      if (descriptor >= 0) close(descriptor);
    }
    std::filesystem::remove_all(folder_);
  }

  ProgramLaunch Launch(std::vector<std::string> arguments) {
    ProgramLaunch launch;
    launch.arguments = std::move(arguments);
    launch.environment = {"PATH=/usr/bin:/bin"};
    launch.standard_input = input_[0];
    launch.standard_output = output_[1];
    // Standard error shares the output pipe, so a shell's error messages show up in ReadOutput.
    launch.standard_error = output_[1];
    return launch;
  }

  // Everything the program writes, once every writer has closed.
  std::string ReadOutput() {
    // Closing the input pipe gives a program end of file on its standard input, and closing the
    // test's write end of the output lets the read below end once the program's copies close;
    // without it the read would block for ever.
    for (int* descriptor : {&input_[0], &input_[1], &output_[1]}) {
      close(*descriptor);
      *descriptor = -1;
    }
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = read(output_[0], buffer, sizeof buffer)) > 0) text.append(buffer, count);
    return text;
  }

  std::string folder_;
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
};

TEST_F(ProgramProcessTest, ProgramGetsOnlyItsDescriptorsItsEnvironmentAndItsOwnGroup) {
  int stray = open("/dev/null", O_RDONLY);  // not close-on-exec: the child must still not see it
  ASSERT_GE(stray, 3);
  ProgramLaunch launch =
      Launch({"sh", "-c", "ls /proc/$$/fd; cat /proc/$$/environ; echo; cut -d' ' -f5 /proc/$$/stat; pwd"});
  launch.environment = {"A=1", "PATH=/usr/bin:/bin", "B=x y=z"};
  launch.working_directory = folder_;
  ProgramProcess program;
  ASSERT_EQ(program.Start(launch).error_number(), 0);
  // The stray descriptor stays open until after Start, so the program was started while it
  // existed.
  close(stray);
  using namespace std::string_literals;
  // Expected: only descriptors 0 to 2, the environment exactly as given and in order, a process
  // group equal to the program's own id, and the folder as working directory.
  std::string expected = "0\n1\n2\nA=1\0PATH=/usr/bin:/bin\0B=x y=z\0\n"s +
                         std::to_string(program.Id()) + "\n" + folder_ + "\n";
  EXPECT_EQ(ReadOutput(), expected);
}

TEST_F(ProgramProcessTest, ProgramStartsWithNoSignalBlockedOrIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // The test thread ignores SIGUSR1 and blocks SIGUSR2 before Start, and puts both back
  // afterwards.
  sigaction(SIGUSR1, &ignore, &previous);
  sigset_t blocked;
  sigset_t previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
  ProgramProcess program;
  const int error = program.Start(Launch({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"})).error_number();
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_EQ(error, 0);
  // Both masks are all zeros: neither setting of the starting thread reached the program.
  EXPECT_EQ(ReadOutput(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ProgramProcessTest, FailuresAreReportedAndNothingRuns) {
  std::string not_executable = folder_ + "/plain.sh";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  chmod(not_executable.c_str(), 0644);
  // An empty argument list, a missing path, a name found on no PATH folder, a file without execute
  // permission and a missing working directory each give the errno shown.
  const struct {
    std::vector<std::string> arguments;
    std::string working_directory;
    int error;
  } cases[] = {
      {{}, "", ENOENT},
      {{"/nonexistent/program"}, "", ENOENT},
      {{"kovra-no-such-program"}, "", ENOENT},
      {{not_executable}, "", EACCES},
      {{"/bin/true"}, "/nonexistent-folder", ENOENT},
  };
  for (const auto& c : cases) {
    ProgramLaunch launch = Launch(c.arguments);
    launch.working_directory = c.working_directory;
    ProgramProcess program;
    EXPECT_EQ(program.Start(launch).error_number(), c.error) << (c.arguments.empty() ? "" : c.arguments[0]);
    // A failed start leaves no process held: Id stays 0.
    EXPECT_EQ(program.Id(), 0);
  }
}

TEST_F(ProgramProcessTest, AnAccountThatCannotBeTakenStopsTheProgram) {
  ProgramAccount impossible;
  impossible.name = "impossible";
  // The id -1 cannot be taken; the marker file shows whether the program ran at all.
  impossible.user_id = static_cast<uid_t>(-1);
  impossible.group_id = static_cast<gid_t>(-1);
  std::string marker = folder_ + "/ran";
  ProgramLaunch launch = Launch({"/bin/sh", "-c", "touch " + marker});
  launch.account = &impossible;
  ProgramProcess program;
  EXPECT_NE(program.Start(launch).error_number(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProgramProcessTest, AsRootTheProgramRunsUnderTheUnprivilegedAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::optional<ProgramAccount> account = ResolveProgramAccount();
  ASSERT_TRUE(account.has_value());
  ProgramLaunch launch = Launch({"/bin/sh", "-c", "id -u; id -g; id -G"});
  launch.account = &*account;
  ProgramProcess program;
  ASSERT_EQ(program.Start(launch).error_number(), 0);
  std::string output = ReadOutput();
  // The first output line is the user id; the next two lines hold the group id and the
  // supplementary groups.
  EXPECT_EQ(output.substr(0, output.find('\n')), std::to_string(account->user_id));
  EXPECT_NE(account->user_id, 0u);
  // No 0 appears as the group line or between blanks in the group list, so root's group was
  // dropped.
  EXPECT_EQ(output.find("\n0\n"), std::string::npos) << output;
  EXPECT_EQ(output.find(" 0 "), std::string::npos) << output;
}

TEST_F(ProgramProcessTest, AWorkerThatMovedToTheAccountStartsProgramsAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::optional<ProgramAccount> account = ResolveProgramAccount();
  ASSERT_TRUE(account.has_value());
  // The forked child stands in for a worker that has already moved to the programs' account.
  const pid_t worker = fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    // The account was resolved as root; the program is started after the move, with no right to drop.
    if (!platform::SwitchProcessAccount(*account).ok()) _exit(2);
    ProgramLaunch launch = Launch({"/bin/sh", "-c", "id -u"});
    launch.account = &*account;
    ProgramProcess program;
    if (!program.Start(launch).ok()) _exit(3);
    const std::string output = ReadOutput();
    _exit(output == std::to_string(account->user_id) + "\n" ? 0 : 4);
  }
  // Only the child and its program keep the pipes' other ends, so the child's reading ends with the program.
  for (int* descriptor : {&input_[0], &input_[1], &output_[1]}) {
    close(*descriptor);
    *descriptor = -1;
  }
  int status = 0;
  // The child's exit status carries the whole result, so the parent only waits for it.
  ASSERT_EQ(waitpid(worker, &status, 0), worker);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProgramTextTest, CommandLinesAndProgramFolders) {
  using Arguments = std::vector<std::string>;
  EXPECT_EQ(SplitCommandLine("/usr/bin/php-cgi -c /etc/php.ini"),
            (Arguments{"/usr/bin/php-cgi", "-c", "/etc/php.ini"}));
  // Quotes keep blanks inside one argument; an empty quoted pair directly after "a b" adds nothing
  // to it, and tabs and outer blanks only separate.
  EXPECT_EQ(SplitCommandLine("  \"/opt/my app/run\"\t-x \"a b\"\"\" "), (Arguments{"/opt/my app/run", "-x", "a b"}));
  // A lone "" still gives an empty argument.
  EXPECT_EQ(SplitCommandLine("run \"\""), (Arguments{"run", ""}));
  // ProgramFolder is the folder of the first argument: "/" for "/php", and empty for a bare name.
  EXPECT_EQ(ProgramFolder({"/usr/bin/php-cgi", "-c", "/etc/php/php.ini"}), "/usr/bin");
  EXPECT_EQ(ProgramFolder({"/php"}), "/");
  EXPECT_EQ(ProgramFolder({"php-cgi", "/x/y"}), "");
}

TEST_F(ProgramProcessTest, ReleasedProgramDiesWithTheThreadThatStartedIt) {
  ProgramLaunch launch = Launch({"/bin/sleep", "1000"});
  launch.dies_with_starting_thread = true;
  pid_t released = 0;
  int error = -1;
  std::thread starter([&] {
    ProgramProcess program;
    error = program.Start(launch).error_number();
    // Release gives the process id up without killing the program, so only the end of the starting
    // thread can end it.
    released = program.Release();
  });
  starter.join();
  ASSERT_EQ(error, 0);
  ASSERT_GT(released, 0);
  // Release left the program to this test to reap; the end of the starting thread killed it.
  int status = 0;
  pid_t reaped = 0;
  // Polls for up to about ten seconds in 10 ms steps.
  for (int attempt = 0; attempt < 1000 && reaped == 0; ++attempt) {
    reaped = waitpid(released, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Kills and reaps a program that outlived its thread, so a failing run leaves no sleeper behind.
  if (reaped == 0) {
    kill(released, SIGKILL);
    waitpid(released, nullptr, 0);
  }
  ASSERT_EQ(reaped, released);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(ProgramProcessTest, KillAndReapEndsEveryProcessOfTheGroup) {
  // The shell starts a background sleep, prints its process id, then becomes the group's leader
  // sleep itself.
  ProgramLaunch launch = Launch({"/bin/sh", "-c", "sleep 1000 & echo $!; exec sleep 1000"});
  ProgramProcess program;
  ASSERT_EQ(program.Start(launch).error_number(), 0);
  pid_t leader = program.Id();
  std::string line;
  char c;
  while (read(output_[0], &c, 1) == 1 && c != '\n') line += c;
  pid_t background = std::stoi(line);

  program.KillAndReap();
  EXPECT_EQ(program.Id(), 0);
  // waitpid fails because KillAndReap has already reaped the leader.
  EXPECT_EQ(waitpid(leader, nullptr, WNOHANG), -1);  // reaped already
  // The background process was killed with the group: gone, or a zombie waiting for its new parent.
  auto ended = [background] { return ProcessGone(background); };
  for (int attempt = 0; attempt < 1000 && !ended(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended());
}


// A program launcher as a worker started as root has one: a child of this test, published in the
// environment for as long as the object lives.
class TestLauncher {
 public:
  // The launcher runs in a forked child on one end of a sequenced-packet socket pair; the test
  // keeps the other end as the worker's end.
  TestLauncher() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    process_id_ = fork();
    if (process_id_ == 0) {
      close(ends[0]);
      platform::RunProgramLauncher(ends[1]);
    }
    close(ends[1]);
    worker_end_.reset(ends[0]);
    char ready[8];
    // An eight-byte message tells the launcher is ready; without it the variable is never set, and
    // Id then gives 0.
    if (process_id_ < 0 || recv(worker_end_.get(), ready, sizeof ready, 0) != static_cast<ssize_t>(sizeof ready)) return;
    // The variable publishes the worker end's descriptor number.
    setenv(platform::kProgramLauncherVariable, std::to_string(worker_end_.get()).c_str(), 1);
  }
  // Closing the worker end comes before the wait, so the launcher child can end and be reaped.
  ~TestLauncher() {
    unsetenv(platform::kProgramLauncherVariable);
    worker_end_.reset();
    if (process_id_ > 0) waitpid(process_id_, nullptr, 0);
  }
  // Gives the launcher's id only while ProgramLauncherSocket finds the published socket.
  pid_t Id() const { return platform::ProgramLauncherSocket() >= 0 ? process_id_ : 0; }

 private:
  pid_t process_id_ = -1;
  platform::UniqueFd worker_end_;
};

TEST_F(ProgramProcessTest, EndsAreReportedAndKillsReachTheGroupDirectlyAndThroughTheLauncher) {
  const std::optional<ProgramAccount> account = ResolveProgramAccount();  // as root only
  for (const bool through_launcher : {false, true}) {
    // The launcher round is skipped when the programs' account cannot be resolved, which happens
    // when not running as root.
    if (through_launcher && !account) GTEST_SKIP() << "the launcher needs root and the programs' account";
    std::optional<TestLauncher> launcher;
    if (through_launcher) {
      launcher.emplace();
      ASSERT_GT(launcher->Id(), 0);
    }
    const char* path = through_launcher ? "through the launcher" : "directly";
    // The program prints its parent, its user id, the launcher variable (or none) and its working
    // directory, then exits with status 7.
    ProgramLaunch launch = Launch({"/bin/sh", "-c", "echo $PPID $(id -u) ${KOVRA_PROGRAM_LAUNCHER-none} $(pwd); exit 7"});
    // The program's line is still expected to show none for the launcher variable, even with this
    // entry in its environment.
    launch.environment.push_back(std::string(platform::kProgramLauncherVariable) + "=5");
    launch.account = account ? &*account : nullptr;
    ProgramProcess ended;
    ASSERT_EQ(ended.Start(launch).error_number(), 0) << path;
    // 7 << 8 is the wait status of exit code 7, as WEXITSTATUS reads it.
    EXPECT_EQ(ended.WaitForExit(std::chrono::seconds(60)), std::optional<int>(7 << 8)) << path;
    EXPECT_EQ(ended.Id(), 0) << path;
    // Once the program is reaped, the object holds neither an id nor an end descriptor.
    EXPECT_EQ(ended.EndDescriptor(), -1) << path;
    // Through the launcher the program's parent is the launcher; otherwise it is the test process.
    const std::string parent = std::to_string(through_launcher ? launcher->Id() : getpid());
    const std::string user = std::to_string(account ? account->user_id : geteuid());
    std::string line;
    char c;
    while (read(output_[0], &c, 1) == 1 && c != '\n') line += c;
    // With no working directory set, the program runs in the test's current directory.
    EXPECT_EQ(line, parent + " " + user + " none " + std::filesystem::current_path().string()) << path;

    ProgramProcess running;
    launch.arguments = {"/bin/sh", "-c", "sleep 1000 & echo $!; exec sleep 1000"};
    ASSERT_EQ(running.Start(launch).error_number(), 0) << path;
    const pid_t leader = running.Id();
    line.clear();
    while (read(output_[0], &c, 1) == 1 && c != '\n') line += c;
    const pid_t background = std::stoi(line);
    EXPECT_GE(running.EndDescriptor(), 0) << path;
    // A 20 ms wait on a running program gives nothing and leaves the program held under the same
    // id.
    EXPECT_EQ(running.WaitForExit(std::chrono::milliseconds(20)), std::nullopt) << path;
    EXPECT_EQ(running.Id(), leader) << path;
    running.KillAndReap();
    EXPECT_EQ(running.Id(), 0) << path;
    // Both the leader and the background sleep must end, whichever way the program was started.
    for (pid_t process_id : {leader, background}) {
      auto gone = [process_id] { return ProcessGone(process_id); };
      for (int attempt = 0; attempt < 1000 && !gone(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(gone()) << path << " " << process_id;
    }
  }
}

}  // namespace
}  // namespace kovra::plugins

namespace kovra::plugins {
namespace {

// How a program ended, as the CGI runner asks after its output has ended; a program that lingers is
// still held after the wait, and one that is reaped takes its group along.
TEST_F(ProgramProcessTest, WaitForExitGivesTheWaitStatusOrNothingWhileTheProgramRuns) {
  // Each case tells whether the script ends and, if so, its exit status or the signal that ended
  // it.
  const struct {
    const char* what;
    const char* script;
    bool ends;
    bool signalled;
    int code;  // exit status or signal
  } cases[] = {
      {"exit status", "exit 3", true, false, 3},
      {"killed", "kill -9 $$", true, true, SIGKILL},
      {"lingers", "exec sleep 1000", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramProcess program;
    ASSERT_EQ(program.Start(Launch({"/bin/sh", "-c", c.script})).error_number(), 0);
    const pid_t id = program.Id();
    // Ending scripts get 20 seconds; the lingering one gets 200 ms, long enough to show the wait
    // gives nothing.
    const std::optional<int> status = program.WaitForExit(std::chrono::milliseconds(c.ends ? 20000 : 200));
    ASSERT_EQ(status.has_value(), c.ends);
    if (!c.ends) {
      EXPECT_EQ(program.Id(), id);  // still the object's to kill
      program.KillAndReap();
      continue;
    }
    // After the exit the object holds no process, and waitpid fails because the program is already
    // reaped.
    EXPECT_EQ(program.Id(), 0);
    EXPECT_EQ(waitpid(id, nullptr, WNOHANG), -1);  // reaped already
    EXPECT_EQ(WIFSIGNALED(*status), c.signalled);
    EXPECT_EQ(c.signalled ? WTERMSIG(*status) : WEXITSTATUS(*status), c.code);
  }
}

TEST_F(ProgramProcessTest, WaitForExitEndsWhatTheProgramLeftInItsGroup) {
  ProgramProcess program;
  // The shell exits right after starting the sleep, which stays behind in the program's group.
  ASSERT_EQ(program.Start(Launch({"/bin/sh", "-c", "sleep 1000 & echo $!"})).error_number(), 0);
  std::string line;
  char c;
  while (read(output_[0], &c, 1) == 1 && c != '\n') line += c;
  const pid_t background = std::stoi(line);
  // The wait returns once the shell exits; the polling below then shows the sleep left behind in
  // the group was ended as well.
  ASSERT_TRUE(program.WaitForExit(std::chrono::milliseconds(20000)).has_value());
  auto ended = [background] { return ProcessGone(background); };
  for (int attempt = 0; attempt < 1000 && !ended(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace kovra::plugins
