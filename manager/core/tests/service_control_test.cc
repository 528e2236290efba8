/*
 * Tests ServiceControl against a service manager of its own and against a fake server script, plus
 * the elevation helpers. StubbornService forks a child that ignores SIGTERM and reports it as the
 * running core. That shows whether a stop ends the core itself once the wait runs out.
 * ServerCommandTest writes a shell script as the server program, so its exit codes and output can
 * be chosen.
 */
#include "manager/core/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "manager/core/elevation.h"

namespace kovra::manager {
namespace {

using namespace std::chrono_literals;

// A service whose core is a child of the test that ignores the stop control.
class StubbornService : public platform::ServiceManager {
 public:
  StubbornService() {
    // The child ignores SIGTERM and sleeps forever, so only SIGKILL ends it; the parent keeps its
    // id as the core.
    core_ = fork();
    if (core_ == 0) {
      signal(SIGTERM, SIG_IGN);
      for (;;) pause();
    }
  }
  ~StubbornService() override {
    if (Alive()) kill(core_, SIGKILL);
    waitpid(core_, nullptr, 0);
  }
  // waitpid with WNOHANG returns 0 only while the child runs; once it has ended, this call also
  // reaps it.
  bool Alive() {
    int status = 0;
    return core_ > 0 && waitpid(core_, &status, WNOHANG) == 0;
  }
  platform::Status Install(const platform::ServiceRecord&) override { return {}; }
  platform::Status Remove(const std::string&) override { return {}; }
  platform::Status Start(const std::string&) override { return {}; }
  platform::Status Stop(const std::string&) override {
    ++stops;
    if (kill(core_, SIGTERM) != 0) return platform::Status::FromErrno("stop");
    return {};
  }
  platform::Status Query(const std::string& name, platform::ServiceQuery* query) override {
    EXPECT_EQ(name, "Kovra");
    query->state = Alive() ? platform::ServiceState::kRunning : platform::ServiceState::kStopped;
    query->core_process_id = Alive() ? core_ : 0;
    return {};
  }
  platform::Status ReadDescription(const std::string&, std::string* description) override {
    *description = "described";
    return {};
  }
  int stops = 0;

 private:
  pid_t core_ = 0;
};

TEST(ServiceControl, AStopThatIsIgnoredEndsTheServicesOwnCoreAfterTheWait) {
  auto owned = std::make_unique<StubbornService>();
  StubbornService* service = owned.get();
  ServiceControl control("/nowhere", std::move(owned));
  EXPECT_EQ(control.QueryState(), kServiceRunning);
  EXPECT_EQ(control.ReadDescription(), "described");
  // The core ignores the stop, yet after the 300 ms wait Stop succeeds and the state reads
  // stopped, while the manager's Stop was called once. So ServiceControl ended the core process
  // itself.
  const platform::Status result = control.Stop(300ms);
  EXPECT_TRUE(result.ok()) << result.what();
  EXPECT_EQ(service->stops, 1);
  EXPECT_EQ(control.QueryState(), kServiceStopped);
}

class ServerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kovra-manager-service-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void FakeServer(const std::string& script) {
    const std::string path = folder_ + "/Kovra";
    std::ofstream(path) << "#!/bin/sh\n" << script;
    chmod(path.c_str(), 0755);
  }
  std::string folder_;
};

TEST_F(ServerCommandTest, ReportsTheExitCodeAndOutputOfAFailedCommand) {
  ServiceControl control(folder_, platform::OpenLocalServiceManager(folder_ + "/state"));
  const platform::Status missing = control.RunServerCommand("/install");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.what(), "无法运行服务器程序 " + folder_ + "/Kovra：文件不存在");

  // The script succeeds for /install. For anything else it prints the server's message followed by
  // two CRLFs and exits 20.
  FakeServer("[ \"$1\" = /install ] && { printf 'Service installed.'; exit 0; }\n"
             "printf '[ Core ] Unable to remove service. No such file or directory\\r\\n\\r\\n'; exit 20\n");
  EXPECT_TRUE(control.RunServerCommand("/install").ok());
  // The expected reason carries the message without its trailing line ends.
  const platform::Status failed = control.RunServerCommand("/remove");
  EXPECT_FALSE(failed.ok());
  // The exit code in Chinese, then the server's own words: they did not reach its error log.
  EXPECT_EQ(failed.what(), "退出代码 10004\r\n[ Core ] Unable to remove service. No such file or directory");

  // Nothing installed in the local state folder: start and stop fail with a reason in Chinese.
  EXPECT_EQ(control.QueryState(), kServiceNotInstalled);
  // The state folder holds no service record, so start and stop both fail with the same reason.
  const platform::Status start = control.Start(10ms);
  EXPECT_FALSE(start.ok());
  EXPECT_EQ(start.what(), "服务未注册");
  const platform::Status stop = control.Stop(10ms);
  EXPECT_FALSE(stop.ok());
  EXPECT_EQ(stop.what(), "服务未注册");
}

TEST(Elevation, TheVariableDecidesForTests) {
  // The variable overrides the real check. 'refused' means not elevated, with no relaunch. 'ask:'
  // names the program that relaunches through env. 'elevated' forces yes. When it is unset, the
  // effective user id decides.
  setenv("KOVRA_MANAGER_ELEVATION", "refused", 1);
  EXPECT_FALSE(IsProcessElevated());
  EXPECT_FALSE(ElevatedRelaunchCommand("/opt/kovra/KovraManager").has_value());
  setenv("KOVRA_MANAGER_ELEVATION", "ask:/opt/asker", 1);
  EXPECT_FALSE(IsProcessElevated());
  // The notice path reaches the relaunched manager as an environment entry just before the program
  // path.
  const auto command = ElevatedRelaunchCommand("/opt/kovra/KovraManager", "/run/user/7/notice");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->front(), "/opt/asker");
  EXPECT_EQ(command->at(1), "env");
  EXPECT_EQ(command->at(command->size() - 2), "KOVRA_MANAGER_STARTED_NOTICE=/run/user/7/notice");
  EXPECT_EQ(command->back(), "/opt/kovra/KovraManager");
  setenv("KOVRA_MANAGER_ELEVATION", "elevated", 1);
  EXPECT_TRUE(IsProcessElevated());
  // Unsetting restores the real check for later tests in this process.
  unsetenv("KOVRA_MANAGER_ELEVATION");
  EXPECT_EQ(IsProcessElevated(), geteuid() == 0);
  for (int status : {126, 127}) EXPECT_FALSE(ElevatedRelaunchAccepted(status));
  for (int status : {0, 1, 19}) EXPECT_TRUE(ElevatedRelaunchAccepted(status));
}

}  // namespace
}  // namespace kovra::manager
