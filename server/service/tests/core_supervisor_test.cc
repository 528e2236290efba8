/*
 * Tests the core supervisor end to end. Each test forks a child that runs RunCoreDispatcher with
 * its own log file and service state folder, using a shell or sleep command as the worker. The
 * test then reads the log and queries the service record through a manager opened on the same
 * folder. Signals sent to the child drive the service's controls.
 */
#include "server/service/core_supervisor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "platform/service_manager.h"
#include "server/files/tests/temp_dir.h"
#include "server/log/error_log.h"
#include "server/service/tests/wait_until.h"

namespace kovra {
namespace {

using kovra::testing::ReadFileBytes;
using kovra::testing::TempDir;
using kovra::testing::WaitUntil;

// Runs a core in a child process, as the service would, with a stand-in for the worker.
class CoreSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Query reads the record installed here. The worker's command comes from StartCore, not from
    // this record.
    ASSERT_TRUE(manager_->Install({kServiceName, "Kovra Web Server", kServiceDescription, "/bin/false", "/"}).ok());
  }

  void TearDown() override {
    if (core_ > 0) {
      ::kill(core_, SIGKILL);
      ::waitpid(core_, nullptr, 0);
    }
  }

  void StartCore(const std::vector<std::string>& worker_command) {
    core_ = ::fork();
    ASSERT_GE(core_, 0);
    // Only the child goes on from here. It points the core's service state at this test's folder,
    // logs to log_path_ and runs the dispatcher. Its _exit(0) afterwards means that exit status 0
    // marks a dispatcher that returned.
    if (core_ != 0) return;
    ::setenv("KOVRA_SERVICE_STATE_DIR", state_.c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
    OpenErrorLog(log_path_);
    RunCoreDispatcher(worker_command);
    ::_exit(0);
  }

  // The core's exit status once it has ended by itself or after a signal.
  int WaitForCoreEnd() {
    int status = 0;
    EXPECT_EQ(::waitpid(core_, &status, 0), core_);
    core_ = 0;
    // A core ended by a signal gives 128 plus the signal's number, for SIGKILL 128 + 9 = 137, so
    // it never gives 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The log's messages without their time stamps.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    const std::string bytes = ReadFileBytes(log_path_);
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string line = bytes.substr(start, end - start);
      // A line whose characters 19 to 23 are " - - " loses its 24-character time-stamp head, and
      // any other line is kept whole. Text after the last CRLF, a line still being written, is
      // left out.
      messages.push_back(line.size() >= 24 && line.compare(19, 5, " - - ") == 0 ? line.substr(24) : line);
    }
    return messages;
  }

  // The process id at the end of the first message that starts with prefix; 0 until there is one.
  pid_t ProcessIdIn(const std::string& prefix) const {
    for (const std::string& message : Messages()) {
      if (message.starts_with(prefix)) return std::atoi(message.substr(prefix.size()).c_str());
    }
    return 0;
  }

  size_t CountStartingWith(const std::string& prefix) const {
    size_t count = 0;
    for (const std::string& message : Messages()) count += message.starts_with(prefix);
    return count;
  }

  platform::ServiceQuery Query() const {
    platform::ServiceQuery query;
    EXPECT_TRUE(manager_->Query(kServiceName, &query).ok());
    return query;
  }

  TempDir folder_;
  std::string state_ = folder_.File("state");
  std::string log_path_ = folder_.File("error.log");
  // Members are built in declaration order. So the folder exists before state_ and log_path_ name
  // files in it, and the manager opens the folder the child later gets through
  // KOVRA_SERVICE_STATE_DIR.
  std::unique_ptr<platform::ServiceManager> manager_ = platform::OpenLocalServiceManager(state_);
  pid_t core_ = 0;
};

// Gone, or a zombie nobody reaps (an init that does not reap, in a container).
bool ProcessHasEnded(pid_t process_id) {
  // kill with signal 0 only probes: ESRCH means the process is gone, and any other failure means
  // it exists. Otherwise the state letter after the name's last ")" in /proc stat decides, so a
  // ")" inside the name does no harm. An unreadable stat counts as ended.
  if (::kill(process_id, 0) != 0) return errno == ESRCH;
  const std::string stat = ReadFileBytes("/proc/" + std::to_string(process_id) + "/stat");
  const size_t after_name = stat.rfind(')');
  return after_name == std::string::npos || stat.compare(after_name, 3, ") Z") == 0;
}

constexpr char kFirstStart[] = "[ Core ] Initializing worker process... PID: ";

TEST_F(CoreSupervisorTest, AWorkerEndingWithAFinalCodeEndsTheService) {
  const std::pair<const char*, uint32_t> cases[] = {{"exit 23", 10007}, {"exit 17", 10001}, {"exit 18", 10002}};
  // Each exit status must end the core without a restart and show its paired code in the log and
  // in the stopped record. The log is removed first, so each case counts only its own three
  // messages.
  for (const auto& [script, code] : cases) {
    ::unlink(log_path_.c_str());
    StartCore({"/bin/sh", "-c", script});
    EXPECT_EQ(WaitForCoreEnd(), 0) << script;
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 3u) << script;
    EXPECT_EQ(messages[0], "[ Core ] Initializing service...");
    EXPECT_TRUE(messages[1].starts_with(kFirstStart)) << messages[1];
    EXPECT_EQ(messages[2], "[ Core ] Unable to restart worker. Terminated. Code: " + std::to_string(code));
    const platform::ServiceQuery query = Query();
    EXPECT_EQ(query.state, platform::ServiceState::kStopped);
    EXPECT_EQ(query.win32_exit_code, platform::kServiceSpecificError);
    EXPECT_EQ(query.service_specific_exit_code, code);
  }
}

TEST_F(CoreSupervisorTest, AKilledWorkerIsReplacedAndAStopEndsCoreAndWorker) {
  StartCore({"sleep", "1000"});
  ASSERT_TRUE(WaitUntil([&] { return ProcessIdIn(kFirstStart) != 0; }));
  const pid_t first = ProcessIdIn(kFirstStart);
  ASSERT_TRUE(WaitUntil([&] { return Query().worker_process_id == first; }));
  EXPECT_EQ(Query().state, platform::ServiceState::kRunning);
  EXPECT_EQ(Query().core_process_id, core_);

  ::kill(first, SIGKILL);
  // The killed worker's exit code shows in hex in this line.
  const std::string restarted = "[ Core ] Worker crashed(0x89). Restarting worker process... PID: ";
  ASSERT_TRUE(WaitUntil([&] { return ProcessIdIn(restarted) != 0; }));
  const pid_t second = ProcessIdIn(restarted);
  EXPECT_NE(second, first);
  ASSERT_TRUE(WaitUntil([&] { return Query().worker_process_id == second; }));

  ::kill(core_, SIGUSR1);
  // SIGUSR1 is expected to arrive as the interrogate control, which leaves the state running.
  ASSERT_TRUE(WaitUntil([&] { return CountStartingWith("[ Core ] Received SERVICE_CONTROL_INTERROGATE.") == 1; }));
  EXPECT_EQ(Query().state, platform::ServiceState::kRunning);

  ::kill(core_, SIGTERM);
  // SIGTERM is expected to arrive as the stop control. The stop's two lines must be the log's
  // last, with no second crash line, and the second worker must have ended.
  EXPECT_EQ(WaitForCoreEnd(), 0);
  const std::vector<std::string> messages = Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "[ Core ] Received SERVICE_CONTROL_STOP, shutting down...");
  EXPECT_EQ(messages.back(), "[ Core ] Shutting down...");
  EXPECT_EQ(CountStartingWith("[ Core ] Worker crashed"), 1u);
  EXPECT_TRUE(ProcessHasEnded(second));
  const platform::ServiceQuery query = Query();
  EXPECT_EQ(query.state, platform::ServiceState::kStopped);
  EXPECT_EQ(query.win32_exit_code, 0u);
}

TEST_F(CoreSupervisorTest, AWorkerThatIgnoresTheStopIsKilled) {
  // The shell ignores SIGTERM, and exec keeps it ignored in sleep. So the stop must wait out the
  // core's grace time and then kill the worker.
  StartCore({"/bin/sh", "-c", "trap '' TERM; exec sleep 1000"});
  ASSERT_TRUE(WaitUntil([&] { return ProcessIdIn(kFirstStart) != 0; }));
  const pid_t worker = ProcessIdIn(kFirstStart);
  ::kill(core_, SIGINT);
  EXPECT_EQ(WaitForCoreEnd(), 0);
  EXPECT_TRUE(ProcessHasEnded(worker));
  EXPECT_EQ(Messages().back(), "[ Core ] Shutting down...");
}

TEST_F(CoreSupervisorTest, AWorkerThatEndsAtOnceIsRestartedUntilTheStop) {
  StartCore({"/bin/sh", "-c", "exit 1"});
  const std::string restarted = "[ Core ] Worker crashed(0x01). Restarting worker process... PID: ";
  const std::string pause = "[ Core ] Worker ended during start-up. Restarting worker process in ";
  ASSERT_TRUE(WaitUntil([&] { return CountStartingWith(pause) >= 3; }));
  // One line per end, each pause twice the one before; the stop ends the third pause.
  std::vector<std::string> lines;
  for (const std::string& message : Messages()) {
    if (message.starts_with(pause) || message.starts_with(restarted) || message.starts_with("[ Core ] Init")) {
      // Lines are cut before " PID: " because the ids change. A line without it keeps its whole
      // text, since find then returns npos.
      lines.push_back(message.substr(0, message.find(" PID: ")));
    }
  }
  const std::string restarted_text = restarted.substr(0, restarted.size() - 6);
  EXPECT_EQ(lines, (std::vector<std::string>{"[ Core ] Initializing service...", "[ Core ] Initializing worker process...",
                                              pause + "1 s...", restarted_text, pause + "2 s...", restarted_text,
                                              pause + "4 s..."}));
  ::kill(core_, SIGTERM);
  EXPECT_EQ(WaitForCoreEnd(), 0);
  EXPECT_EQ(Messages().back(), "[ Core ] Shutting down...");
  // No worker starts after the stop, so only the two restarts listed above exist.
  EXPECT_EQ(CountStartingWith(restarted), 2u);
}

TEST_F(CoreSupervisorTest, AWorkerThatCannotBeCreatedEndsTheService) {
  // Starting a program that does not exist must put ENOENT's number and system text in the log and
  // leave the service stopped.
  StartCore({folder_.File("no-such-worker"), "/worker"});
  EXPECT_EQ(WaitForCoreEnd(), 0);
  EXPECT_NE(ReadFileBytes(log_path_).find(" - - [ Core ] Error while creating worker, OS Error - 2 " +
                                          platform::OsErrorText(ENOENT) + "\r\n"),
            std::string::npos);
  const platform::ServiceQuery query = Query();
  EXPECT_EQ(query.state, platform::ServiceState::kStopped);
  EXPECT_EQ(query.service_specific_exit_code, 10007u);
}

TEST_F(CoreSupervisorTest, TheWorkerDiesWithTheCore) {
  StartCore({"sleep", "1000"});
  ASSERT_TRUE(WaitUntil([&] { return ProcessIdIn(kFirstStart) != 0; }));
  const pid_t worker = ProcessIdIn(kFirstStart);
  ::kill(core_, SIGKILL);
  // SIGKILL cannot be caught, so the core reports nothing. The worker ends only because it was
  // started to die with its parent, yet the record is still expected to read stopped.
  WaitForCoreEnd();
  EXPECT_TRUE(WaitUntil([&] { return ProcessHasEnded(worker); }));
  EXPECT_EQ(Query().state, platform::ServiceState::kStopped);
}

}  // namespace
}  // namespace kovra
