/*
 * Tests the program launcher end to end. Each test forks a launcher that runs RunProgramLauncher
 * on one end of a seqpacket socket pair, and the test acts as the worker on the other end.
 * Programs start through LauncherProgram, which sends a start on that socket and then follows the
 * program on its own channel; output returns through a pipe the test reads. The tests cover a
 * program's account, descriptors and environment, failed starts, how programs end, which closings
 * kill which processes, and whether malformed packets are refused while the launcher keeps
 * serving.
 */
#include "platform/program_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_account.h"
#include "platform/program_launcher_protocol.h"

namespace kovra::platform {
namespace {

namespace protocol = launcher_protocol;
using std::chrono::seconds;

// Whether a process is gone: no such process, or a zombie that its new parent has yet to reap.
// A process that ends between the open and the read fails the read (ESRCH): gone as well.
bool ProcessGone(pid_t process_id) {
  const UniqueFd stat(open(("/proc/" + std::to_string(process_id) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat.valid()) return true;
  char text[512];
  const ssize_t length = read(stat.get(), text, sizeof text - 1);
  if (length <= 0) return true;
  // The state letter follows the ")" that closes the command name, as in "123 (sleep) Z 1", so ")
  // Z " marks a zombie.
  return std::string_view(text, static_cast<size_t>(length)).find(") Z ") != std::string_view::npos;
}

bool BecomesGone(pid_t process_id) {
  // Polls every 10 ms, at most 3000 times or about 30 seconds, then answers with one last look.
  for (int attempt = 0; attempt < 3000 && !ProcessGone(process_id); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ProcessGone(process_id);
}

// A launcher as the worker has it: a child of this test serving the test's end of a socket pair.
class ProgramLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the launcher needs root";
    account_ = FindServiceAccount();
    if (!account_) GTEST_SKIP() << "no programs' account";
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    // Room for two of the largest starts, so a start packet beyond kLargestStart still fits the
    // send buffer; SO_SNDBUFFORCE may pass the system limit because this runs as root.
    const int buffer = static_cast<int>(protocol::kLargestStart) * 2;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    launcher_ = fork();
    ASSERT_GE(launcher_, 0);
    if (launcher_ == 0) {
      close(ends[0]);
      RunProgramLauncher(ends[1]);
    }
    // The parent drops the launcher's end, so closing worker_end_ later leaves the launcher
    // reading end of file.
    close(ends[1]);
    worker_end_.reset(ends[0]);
    // Waiting for the launcher's kReady report makes sure it is serving before any test sends a
    // start.
    protocol::Report ready{};
    ASSERT_EQ(recv(worker_end_.get(), &ready, sizeof ready, 0), static_cast<ssize_t>(sizeof ready));
    ASSERT_EQ(ready.kind, protocol::Kind::kReady);
    std::string pattern = ::testing::TempDir() + "kovra-launcher-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // mkdtemp makes the folder 0700; 0755 lets the service account enter it and use it as its
    // working directory.
    chmod(folder_.c_str(), 0755);
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    output_read_.reset(output[0]);
    output_write_.reset(output[1]);
    null_.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
  }

  void TearDown() override {
    // launcher_ is 0 when setup skipped or a test already reaped the launcher. Otherwise closing
    // the worker end lets the launcher end, so waitpid returns.
    if (launcher_ > 0) {
      worker_end_.reset();
      waitpid(launcher_, nullptr, 0);
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Standard input reads /dev/null, and output and error share the pipe that ReadOutput and
  // ReadLine read.
  LauncherStart Shell(const std::string& script) {
    LauncherStart start;
    start.path = "/bin/sh";
    start.arguments = {"sh", "-c", script};
    start.environment = {"PATH=/usr/bin:/bin", "GREETING=hello", std::string(kProgramLauncherVariable) + "=3"};
    start.standard_descriptors[0] = null_.get();
    start.standard_descriptors[1] = output_write_.get();
    start.standard_descriptors[2] = output_write_.get();
    return start;
  }

  // Everything the programs wrote, once they and this test have closed the pipe.
  std::string ReadOutput() {
    // The test's own write end goes first; while it stays open, read never sees end of file.
    output_write_.reset();
    std::string text;
    char block[4096];
    ssize_t count;
    while ((count = read(output_read_.get(), block, sizeof block)) > 0) text.append(block, static_cast<size_t>(count));
    return text;
  }

  // One line the programs wrote, while they run.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(output_read_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // A raw start packet with the given descriptors; the launcher's report on channel, if any came.
  void SendRaw(const std::string& packet, const std::vector<int>& descriptors) {
    iovec piece{const_cast<char*>(packet.data()), packet.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    // With no descriptors the control part is left out entirely, so the packet carries no rights
    // message.
    if (!descriptors.empty()) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
      std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    }
    // MSG_NOSIGNAL turns a closed launcher into an error return instead of a SIGPIPE that would
    // end the test.
    ASSERT_EQ(sendmsg(worker_end_.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
  }

  std::optional<Account> account_;
  pid_t launcher_ = 0;
  UniqueFd worker_end_;
  std::string folder_;
  UniqueFd output_read_;
  UniqueFd output_write_;
  UniqueFd null_;
};

TEST_F(ProgramLauncherTest, ProgramRunsAsTheAccountWithOnlyItsDescriptorsAndEnvironment) {
  // Prints the user id, group id and group list, the parent, own and process-group ids (field 5 of
  // stat), the working folder, GREETING and whether KOVRA_PROGRAM_LAUNCHER is set. It then prints
  // the open descriptors and the blocked and ignored signal masks.
  LauncherStart start = Shell(
      "echo $(id -u) $(id -g) $(id -G) $PPID $$ $(cut -d' ' -f5 /proc/$$/stat) $(pwd) $GREETING "
      "${KOVRA_PROGRAM_LAUNCHER-none}; "
      "ls /proc/self/fd | tr '\\n' ' '; grep -E '^Sig(Blk|Ign)' /proc/self/status | tr '\\n\\t' '  '");
  start.working_directory = folder_;
  LauncherProgram program;
  ASSERT_TRUE(program.Start(worker_end_.get(), start).ok());
  const pid_t process_id = program.Id();
  const std::optional<int> status = program.WaitForExit(seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Once the end is reported, the program holds no id.
  EXPECT_EQ(program.Id(), 0);
  std::string groups;
  for (gid_t group : account_->supplementary_groups) groups += std::to_string(group) + " ";
  const std::string id = std::to_string(process_id);
  // Its parent is the launcher, not the worker; its group its own; descriptors 0 to 2 and none of
  // the launcher's (ls shows the one it reads the folder with).
  EXPECT_EQ(ReadOutput(), std::to_string(account_->user_id) + " " + std::to_string(account_->group_id) + " " + groups +
                              std::to_string(launcher_) + " " + id + " " + id + " " + folder_ +
                               " hello none\n0 1 2 3 SigBlk: 0000000000000000 SigIgn: 0000000000000000 ");
}

TEST_F(ProgramLauncherTest, AStartThatFailsReportsItsErrorNumberAndNothingRuns) {
  const std::string text_file = folder_ + "/text";
  std::ofstream(text_file) << "not a program";
  const std::string unknown_format = folder_ + "/unknown";
  // Written as two literals because a hex escape would take the E that follows as one more digit.
  std::ofstream(unknown_format) << "\x7f" "ELF garbage";
  // Made executable, so exec gets to read the file and refuses its format rather than its
  // permission.
  chmod(unknown_format.c_str(), 0755);
  struct Case {
    std::string path;
    std::string working_directory;
    int error_number;
  };
  const Case cases[] = {
      {"/no/such/program", "", ENOENT},
      {text_file, "", EACCES},
      {unknown_format, "", ENOEXEC},
      {"/bin/true", "/no/such/folder", ENOENT},
  };
  for (const Case& one : cases) {
    // An empty script; each case sets only the path, the arguments and the working folder.
    LauncherStart start = Shell("");
    start.path = one.path;
    start.arguments = {one.path};
    start.working_directory = one.working_directory;
    LauncherProgram program;
    EXPECT_EQ(program.Start(worker_end_.get(), start).error_number(), one.error_number) << one.path;
    EXPECT_EQ(program.Id(), 0);
  }
}

TEST_F(ProgramLauncherTest, ReportsHowEachProgramEnded) {
  struct Case {
    std::string script;
    bool kill;
    int status;
  };
  // These are raw wait statuses. An exit code sits in the second byte, so exit 3 is 3 << 8 = 768,
  // and a death by signal is the bare signal number.
  const Case cases[] = {
      {"exit 3", false, 3 << 8},
      {"kill -TERM $$", false, SIGTERM},
      {"sleep 1000", true, SIGKILL},
  };
  for (const Case& one : cases) {
    LauncherProgram program;
    ASSERT_TRUE(program.Start(worker_end_.get(), Shell(one.script)).ok());
    if (one.kill) {
      // A 50 ms wait has to time out first, so the program is known to be running when it is
      // killed.
      EXPECT_FALSE(program.WaitForExit(std::chrono::milliseconds(50)).has_value());
      program.Kill();
    }
    EXPECT_EQ(program.WaitForExit(seconds(60)), std::optional<int>(one.status)) << one.script;
  }
}

TEST_F(ProgramLauncherTest, ClosingTheChannelKillsTheProgramsGroupAndReleasingDoesNot) {
  LauncherProgram closed;
  // The shell puts a sleep in the background, prints its id, then execs into a second sleep, so
  // the leader and the background process share one process group.
  ASSERT_TRUE(closed.Start(worker_end_.get(), Shell("sleep 1000 & echo $!; exec sleep 1000")).ok());
  const pid_t leader = closed.Id();
  const pid_t background = std::stoi(ReadLine());
  LauncherProgram released;
  ASSERT_TRUE(released.Start(worker_end_.get(), Shell("exec sleep 1000")).ok());
  // Release returns the program's id; this program shows that closing another program's channel
  // leaves it alone.
  const pid_t left = released.Release();

  closed.Close();
  EXPECT_TRUE(BecomesGone(leader));
  EXPECT_TRUE(BecomesGone(background));
  // Looked at once, not polled: it must still be running right after the other group died.
  EXPECT_FALSE(ProcessGone(left));
  // The launcher still kills a released program when the worker ends.
  worker_end_.reset();
  EXPECT_TRUE(BecomesGone(left));
}

TEST_F(ProgramLauncherTest, TheWorkersEndKillsEveryProgramAndEndsTheLauncher) {
  std::vector<LauncherProgram> programs(3);
  std::vector<pid_t> started;
  for (LauncherProgram& program : programs) {
    ASSERT_TRUE(program.Start(worker_end_.get(), Shell("sleep 1000 & echo $!; exec sleep 1000")).ok());
    started.push_back(program.Id());
    started.push_back(std::stoi(ReadLine()));
  }
  // Closing the worker's end is the only signal the launcher gets; it must kill every program's
  // group and exit with status 0.
  worker_end_.reset();
  int status = 0;
  ASSERT_EQ(waitpid(launcher_, &status, 0), launcher_);
  // Already reaped here, so TearDown must not wait for it again.
  launcher_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (pid_t process_id : started) EXPECT_TRUE(BecomesGone(process_id)) << process_id;
  // The channels read the launcher's end as the programs' end.
  for (LauncherProgram& program : programs) EXPECT_EQ(program.WaitForExit(seconds(60)), std::optional<int>(SIGKILL));
}

// A packet of the start's shape: header fields as given, then the texts.
std::string StartPacket(uint32_t argument_count, uint32_t environment_count, const std::string& texts,
                        int64_t size_change = 0) {
  // The header goes out as raw bytes. size_change moves the declared text size away from the real
  // one: 16 bytes of texts with size_change 1 declare 17.
  protocol::StartHeader header{protocol::Kind::kStart, argument_count, environment_count,
                               static_cast<uint32_t>(static_cast<int64_t>(texts.size()) + size_change)};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + texts;
}

TEST_F(ProgramLauncherTest, MalformedMessagesAreRefusedAndTheLauncherGoesOn) {
  // The path, an empty working folder and one argument, each ended by a zero byte; the length 16
  // is given because the literal holds zeros.
  const std::string good_texts = std::string("/bin/true\0\0true\0", 16);
  struct Case {
    const char* name;
    std::string packet;
    int descriptors;  // the three standard ones, then the channel, then more
    bool channel_is_pipe;
    bool answered;  // the channel gets kStartFailed with EINVAL; else it is only closed
  };
  // Only packets with exactly four descriptors, the fourth a socket, are answered on that socket;
  // with any other count, or a pipe in its place, the channel is only closed. The huge-count case
  // uses counts whose sum does not fit in 32 bits.
  const Case cases[] = {
      {"too short", "abc", 4, false, true},
      {"no descriptors", StartPacket(1, 0, good_texts), 0, false, false},
      {"three descriptors", StartPacket(1, 0, good_texts), 3, false, false},
      {"five descriptors", StartPacket(1, 0, good_texts), 5, false, false},
      {"channel no socket", StartPacket(1, 0, good_texts), 4, true, false},
      {"size beyond the packet", StartPacket(1, 0, good_texts, 1), 4, false, true},
      {"size short of the packet", StartPacket(1, 0, good_texts, -1), 4, false, true},
      {"no arguments", StartPacket(0, 1, good_texts), 4, false, true},
      {"more texts than counted", StartPacket(1, 5, good_texts), 4, false, true},
      {"last text unended", StartPacket(1, 0, good_texts.substr(0, good_texts.size() - 1)), 4, false, true},
      {"relative path", StartPacket(1, 0, std::string("bin/true\0\0true\0", 15)), 4, false, true},
      {"relative folder", StartPacket(1, 0, std::string("/bin/true\0tmp\0true\0", 19)), 4, false, true},
      {"wrong kind", std::string(4, '\x7f') + StartPacket(1, 0, good_texts).substr(4), 4, false, true},
      {"beyond the largest start", StartPacket(1, 0, std::string(protocol::kLargestStart, 'x')), 4, false, false},
      {"a huge count", StartPacket(0xffffffffu, 0xffffffffu, good_texts), 4, false, true},
  };
  for (const Case& one : cases) {
    int channel_ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel_ends), 0);
    UniqueFd channel(channel_ends[0]);
    UniqueFd given_channel(channel_ends[1]);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    UniqueFd pipe_read(pipe_ends[0]);
    UniqueFd pipe_write(pipe_ends[1]);
    std::vector<int> descriptors = {null_.get(), null_.get(), null_.get(),
                                    one.channel_is_pipe ? pipe_write.get() : given_channel.get(), null_.get()};
    // Cut to the case's count: 0 sends none, 3 sends just the standard ones, and 5 adds a spare
    // /dev/null.
    descriptors.resize(static_cast<size_t>(one.descriptors));
    SendRaw(one.packet, descriptors);
    // The test drops its own copies, so end of file on the pipe and a zero recv on the channel can
    // only mean the launcher closed its copies.
    given_channel.reset();
    pipe_write.reset();
    protocol::Report report{};
    const ssize_t count = recv(channel.get(), &report, sizeof report, 0);
    if (one.answered) {
      ASSERT_EQ(count, static_cast<ssize_t>(sizeof report)) << one.name;
      EXPECT_EQ(report.kind, protocol::Kind::kStartFailed) << one.name;
      EXPECT_EQ(report.value, EINVAL) << one.name;
    } else {
      EXPECT_EQ(count, 0) << one.name;  // closed unanswered
    }
    char byte;
    EXPECT_EQ(read(pipe_read.get(), &byte, 1), 0) << one.name << ": the launcher kept the pipe";

    // The launcher goes on: a well-formed start still runs, and a malformed order is ignored.
    LauncherProgram program;
    ASSERT_TRUE(program.Start(worker_end_.get(), Shell("exec sleep 1000")).ok()) << one.name;
    const char junk[] = "not an order";
    // The junk sent on the program's end must neither end nor kill the program, as the 20 ms wait
    // then shows.
    ASSERT_EQ(send(program.EndDescriptor(), junk, sizeof junk, 0), static_cast<ssize_t>(sizeof junk));
    EXPECT_FALSE(program.WaitForExit(std::chrono::milliseconds(20)).has_value()) << one.name;
    program.Kill();
    EXPECT_EQ(program.WaitForExit(seconds(60)), std::optional<int>(SIGKILL)) << one.name;
  }
}

}  // namespace
}  // namespace kovra::platform
