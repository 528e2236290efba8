/*
 * Tests both service manager back ends and the running side that reports to them. The local back
 * end keeps service records and status in a state folder and starts the service detached. The
 * running side runs in a forked child: it holds that folder's lock, reports through
 * SetServiceStatus and is stopped by signal. The systemd back end is checked against a fake
 * systemctl script that logs every argument vector, so the tests compare the exact unit file and
 * calls. Several tests set KOVRA_ environment variables in the test process and unset them at the
 * end.
 */
#include "platform/service_manager.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "server/files/tests/temp_dir.h"
#include "server/service/tests/wait_until.h"

namespace kovra::platform {
namespace {

using kovra::testing::ReadFileBytes;
using kovra::testing::TempDir;
using kovra::testing::WaitUntil;
using kovra::testing::WriteFileBytes;

// The one service name every test uses; the stored files are named after it, as in Kovra.service.
constexpr char kName[] = "Kovra";

// The third field holds non-ASCII text, so ReadDescription checks that it comes back byte for
// byte.
ServiceRecord RecordFor(const std::string& executable, const std::string& working_directory) {
  return {kName, "Kovra Web Server", "柯瓦网站服务器", executable, working_directory};
}

// A failed query is recorded, and the test goes on with a default-constructed query.
ServiceQuery QueryOf(ServiceManager& manager) {
  ServiceQuery query;
  EXPECT_TRUE(manager.Query(kName, &query).ok());
  return query;
}

// ---- local back end ----

TEST(LocalServiceManagerTest, InstallAndRemoveKeepTheRecord) {
  TempDir folder;
  // The state folder lies two levels down and does not exist yet, so the first Install succeeds
  // only if the folders are made on the way.
  const auto manager = OpenLocalServiceManager(folder.File("state/nested"));
  EXPECT_EQ(QueryOf(*manager).state, ServiceState::kNotInstalled);

  ASSERT_TRUE(manager->Install(RecordFor("/opt/kovra/Kovra", "/opt/kovra")).ok());
  EXPECT_EQ(manager->Install(RecordFor("/opt/kovra/Kovra", "/opt/kovra")).error_number(), EEXIST);
  // An installed service that has never run reads as stopped.
  EXPECT_EQ(QueryOf(*manager).state, ServiceState::kStopped);
  std::string description;
  ASSERT_TRUE(manager->ReadDescription(kName, &description).ok());
  EXPECT_EQ(description, "柯瓦网站服务器");

  // Stop with nothing running gives ESRCH, which is distinct from the ENOENT given for a service
  // that is not installed.
  EXPECT_EQ(manager->Stop(kName).error_number(), ESRCH);

  ASSERT_TRUE(manager->Remove(kName).ok());
  EXPECT_EQ(manager->Remove(kName).error_number(), ENOENT);
  EXPECT_EQ(QueryOf(*manager).state, ServiceState::kNotInstalled);
  EXPECT_EQ(manager->Start(kName).error_number(), ENOENT);
}

TEST(LocalServiceManagerTest, RecordsThatCannotBeStoredAreRefused) {
  TempDir folder;
  const auto manager = OpenLocalServiceManager(folder.path());
  // The refused records are: an executable carrying a newline and a bracketed line, an empty
  // executable, a name with a path part, and an empty name.
  const ServiceRecord refused[] = {
      RecordFor("/opt/kovra/Kovra\n[other]", "/opt"),
      RecordFor("", "/opt"),
      {"../Kovra", "Kovra Web Server", "", "/opt/Kovra", "/opt"},
      {"", "Kovra Web Server", "", "/opt/Kovra", "/opt"},
  };
  for (const ServiceRecord& record : refused) {
    EXPECT_EQ(manager->Install(record).error_number(), EINVAL) << record.executable;
  }
  // None of the refused installs leaves a record behind.
  EXPECT_EQ(QueryOf(*manager).state, ServiceState::kNotInstalled);
}

TEST(LocalServiceManagerTest, StartRunsTheServiceDetachedWithItsStateFolder) {
  TempDir folder;
  const std::string state = folder.File("state");
  // The space in the folder name checks that the path reaches exec as one argument.
  const std::string executable = folder.File("bin dir/fake-service");
  // The fake service writes four things: its first argument, the back-end name, the state folder
  // from its environment, and its working directory. It then writes a status file into the state
  // folder.
  WriteFileBytes(executable,
                 "#!/bin/sh\n"
                 "echo \"$1|$KOVRA_SERVICE_BACKEND|$KOVRA_SERVICE_STATE_DIR|$(pwd)\" > \"$KOVRA_SERVICE_STATE_DIR/ran\"\n"
                 "echo state=1 > \"$KOVRA_SERVICE_STATE_DIR/Kovra.status\"\n");
  ASSERT_EQ(::chmod(executable.c_str(), 0755), 0);
  const auto manager = OpenLocalServiceManager(state);
  ASSERT_TRUE(manager->Install(RecordFor(executable, folder.path())).ok());
  ASSERT_TRUE(manager->Start(kName).ok());
  ASSERT_TRUE(WaitUntil([&] { return !ReadFileBytes(state + "/ran").empty(); }));
  // The service is run with "/service" as its argument, with KOVRA_SERVICE_BACKEND=local, with the
  // state folder, and in the record's working directory.
  EXPECT_EQ(ReadFileBytes(state + "/ran"), "/service|local|" + state + "|" + folder.path() + "\n");
}

// ---- the running side, in a child process as a real service would be ----

ServiceStatusHandle g_test_handle = nullptr;

// Stop reports stopped with a service-specific code; interrogate reports running.
void TestControlHandler(uint32_t control) {
  ServiceStatus status;
  status.worker_process_id = 42;
  status.current_state = ServiceState::kRunning;
  if (control == kServiceControlStop) {
    status.current_state = ServiceState::kStopped;
    status.win32_exit_code = kServiceSpecificError;
    status.service_specific_exit_code = 77;
  }
  // g_test_handle was set by the start callback in this same child, so every reply here goes
  // through the registered handle.
  EXPECT_TRUE(SetServiceStatus(g_test_handle, status).ok());
}

// fork returns the child's id to the test. The child sets the state folder and drops NOTIFY_SOCKET
// unless asked to keep it. It then runs the dispatcher and leaves through _exit, with 0 only on
// success, so the forked copy never runs the test framework's exit handlers.
pid_t RunTestServiceInChild(const std::string& state_directory, bool keep_notify_socket = false) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::setenv("KOVRA_SERVICE_STATE_DIR", state_directory.c_str(), 1);
  if (!keep_notify_socket) ::unsetenv("NOTIFY_SOCKET");
  // The handler is registered first because SetServiceStatus needs the handle it returns; the
  // callback then reports running with worker 42.
  const bool ran = RunServiceControlDispatcher(kName, [] {
                     g_test_handle = RegisterServiceControlHandler(kName, TestControlHandler).value();
                     ServiceStatus status;
                     status.current_state = ServiceState::kRunning;
                     status.worker_process_id = 42;
                     EXPECT_TRUE(SetServiceStatus(g_test_handle, status).ok());
                   }).ok();
  ::_exit(ran ? 0 : 1);
}

TEST(ServiceControlDispatcherTest, TheRunningServiceIsFoundByItsLockAndStoppedBySignal) {
  TempDir folder;
  const std::string state = folder.File("state");
  ::setenv("KOVRA_SERVICE_STATE_DIR", state.c_str(), 1);
  const auto manager = OpenLocalServiceManager(state);
  // /bin/false never runs here, because the service is started by fork rather than by Start; the
  // record only has to exist for Query and Stop.
  ASSERT_TRUE(manager->Install(RecordFor("/bin/false", folder.path())).ok());

  const pid_t core = RunTestServiceInChild(state);
  ASSERT_GT(core, 0);
  // The state reads as running once the child holds the lock and has reported. core_process_id is
  // then the forked child's id, and worker_process_id is the 42 it reported.
  ASSERT_TRUE(WaitUntil([&] { return QueryOf(*manager).state == ServiceState::kRunning; }));
  ServiceQuery query = QueryOf(*manager);
  EXPECT_EQ(query.core_process_id, core);
  EXPECT_EQ(query.worker_process_id, 42);

  // One core per state folder: a second one gives up at once, and Start refuses.
  EXPECT_EQ(RunServiceControlDispatcher(kName, [] {}).error_number(), EALREADY);
  EXPECT_EQ(manager->Start(kName).error_number(), EALREADY);

  // Stop reaches the handler, which reports stopped with code 77; the dispatcher then returns
  // success, so the child exits with 0.
  ASSERT_TRUE(manager->Stop(kName).ok());
  int status = 0;
  ASSERT_EQ(::waitpid(core, &status, 0), core);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  query = QueryOf(*manager);
  EXPECT_EQ(query.state, ServiceState::kStopped);
  EXPECT_EQ(query.win32_exit_code, kServiceSpecificError);
  EXPECT_EQ(query.service_specific_exit_code, 77u);
  // With the core gone, the query shows no core id, and a second Stop finds nothing to stop.
  EXPECT_EQ(query.core_process_id, 0);
  EXPECT_EQ(manager->Stop(kName).error_number(), ESRCH);
  ::unsetenv("KOVRA_SERVICE_STATE_DIR");
}

TEST(ServiceControlDispatcherTest, AKilledServiceReadsAsStoppedWhateverItsStatusFileSays) {
  TempDir folder;
  const std::string state = folder.File("state");
  const auto manager = OpenLocalServiceManager(state);
  ASSERT_TRUE(manager->Install(RecordFor("/bin/false", folder.path())).ok());
  const pid_t core = RunTestServiceInChild(state);
  ASSERT_TRUE(WaitUntil([&] { return QueryOf(*manager).state == ServiceState::kRunning; }));
  ::kill(core, SIGKILL);
  ::waitpid(core, nullptr, 0);
  // The status file last said running, but with no live holder of the lock the query reports
  // stopped, with the exit code and worker id zeroed.
  const ServiceQuery query = QueryOf(*manager);
  EXPECT_EQ(query.state, ServiceState::kStopped);
  EXPECT_EQ(query.win32_exit_code, 0u);
  EXPECT_EQ(query.worker_process_id, 0);
}

TEST(ServiceControlDispatcherTest, UnderSystemdTheStateIsNotified) {
  TempDir folder;
  const std::string socket_path = folder.File("notify");
  // The test binds its own datagram socket at the path it puts in NOTIFY_SOCKET; the 30-second
  // receive limit keeps a lost message from hanging the test.
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{30, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Returns one datagram, or an empty string on timeout or error, so a missing notification fails
  // the comparison.
  auto next_message = [&] {
    char buffer[512];
    const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };

  ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
  // NOTIFY_SOCKET is set only around the fork, so the child inherits it and the test process does
  // not keep it.
  const pid_t core = RunTestServiceInChild(folder.File("state"), /*keep_notify_socket=*/true);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(next_message(), "READY=1\nSTATUS=Running, worker 42");
  ::kill(core, SIGUSR1);
  // After SIGUSR1 the running message comes again, which matches what TestControlHandler reports
  // for any control other than stop.
  EXPECT_EQ(next_message(), "READY=1\nSTATUS=Running, worker 42");
  ::kill(core, SIGTERM);
  // SIGTERM arrives as stop, and the stopped status with code 77 goes out as STOPPING=1 with the
  // code in words.
  EXPECT_EQ(next_message(), "STOPPING=1\nSTATUS=Stopped, service-specific error 77");
  ::waitpid(core, nullptr, 0);
  ::close(listener);
}

TEST(ServiceControlDispatcherTest, ControlsComeOnlyToARegisteredService) {
  // Outside a running dispatcher no service is registered, so registration fails with ESRCH, and a
  // null handle cannot report status.
  EXPECT_EQ(RegisterServiceControlHandler(kName, TestControlHandler).status().error_number(), ESRCH);
  EXPECT_FALSE(SetServiceStatus(nullptr, ServiceStatus{}).ok());
}

// ---- systemd back end, with a fake systemctl that records its argument vectors ----

class SystemdServiceManagerTest : public ::testing::Test {
 protected:
  // The fake systemctl appends each call to the calls file as <arg><arg>… followed by a newline.
  // It exits 1 when a file named fail-<arg> exists for any of its arguments, and it prints the
  // show file for "show" calls. Single quotes keep paths with spaces whole.
  void SetUp() override {
    ::mkdir(units_.c_str(), 0755);
    WriteFileBytes(systemctl_,
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '<%s>' \"$a\"; done >> '" + folder_.File("calls") + "'\n"
                   "echo >> '" + folder_.File("calls") + "'\n"
                   "for a in \"$@\"; do [ -e '" + folder_.path() + "/fail-'\"$a\" ] && exit 1; done\n"
                   "[ \"$1\" = show ] && cat '" + folder_.File("show") + "'\n"
                   "exit 0\n");
    ASSERT_EQ(::chmod(systemctl_.c_str(), 0755), 0);
  }

  // Returns the calls logged since the last read and deletes the log, so each check sees only the
  // calls made after it.
  std::string Calls() {
    std::string calls = ReadFileBytes(folder_.File("calls"));
    ::unlink(folder_.File("calls").c_str());
    return calls;
  }

  // Members are built in declaration order, so folder_ exists before units_, systemctl_ and the
  // manager are made from it; the script and the units folder appear only later, in SetUp.
  TempDir folder_;
  std::string units_ = folder_.File("units");
  // The space in the program's name checks that the back end runs systemctl by its path as one
  // word.
  std::string systemctl_ = folder_.File("fake systemctl");
  std::unique_ptr<ServiceManager> manager_ = OpenSystemdServiceManager(units_, systemctl_);
};

TEST_F(SystemdServiceManagerTest, InstallWritesTheUnitAndEnablesIt) {
  // The path holds a quote, a $ and a %, each special in unit files. ExecStart quotes the path,
  // escapes the quotes as \", and doubles $ and %. WorkingDirectory keeps the quotes and $ as they
  // stand and doubles only %.
  const ServiceRecord record = RecordFor("/opt/a \"b\" $HOME 100%/Kovra", "/opt/a \"b\" $HOME 100%");
  ASSERT_TRUE(manager_->Install(record).ok());
  EXPECT_EQ(ReadFileBytes(units_ + "/Kovra.service"),
            "[Unit]\n"
            "Description=Kovra Web Server\n"
            "X-Description=柯瓦网站服务器\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/a \\\"b\\\" $$HOME 100%%/Kovra\" /service\n"
            "WorkingDirectory=/opt/a \"b\" $HOME 100%%\n"
            "Restart=no\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // Install makes two calls: a reload of the unit files, then an enable by unit name.
  EXPECT_EQ(Calls(), "<daemon-reload>\n<enable><Kovra.service>\n");
  std::string description;
  ASSERT_TRUE(manager_->ReadDescription(kName, &description).ok());
  EXPECT_EQ(description, "柯瓦网站服务器");

  // The second install is refused before any systemctl call, as the empty log shows.
  EXPECT_EQ(manager_->Install(record).error_number(), EEXIST);
  EXPECT_EQ(Calls(), "");
}

TEST_F(SystemdServiceManagerTest, AUnitThatCannotBeEnabledIsNotLeftBehind) {
  // This marker makes the fake fail on any call that has "enable" among its arguments.
  WriteFileBytes(folder_.File("fail-enable"), "");
  EXPECT_EQ(manager_->Install(RecordFor("/opt/kovra/Kovra", "/opt/kovra")).error_number(), EIO);
  EXPECT_EQ(::access((units_ + "/Kovra.service").c_str(), F_OK), -1);
  // After the failed enable the unit file is gone, the daemon is reloaded once more, and the error
  // comes back as EIO.
  EXPECT_EQ(Calls(), "<daemon-reload>\n<enable><Kovra.service>\n<daemon-reload>\n");
}

TEST_F(SystemdServiceManagerTest, RemoveStopsWithoutWaitingDisablesAndDeletes) {
  ASSERT_TRUE(manager_->Install(RecordFor("/opt/kovra/Kovra", "/opt/kovra")).ok());
  Calls();
  WriteFileBytes(folder_.File("fail-stop"), "");  // stopping a service that does not run fails; no matter
  ASSERT_TRUE(manager_->Remove(kName).ok());
  // Remove stops without blocking, then disables the unit and reloads, and it deletes the unit
  // file. The failed stop does not end the removal.
  EXPECT_EQ(Calls(), "<--no-block><stop><Kovra.service>\n<disable><Kovra.service>\n<daemon-reload>\n");
  EXPECT_EQ(::access((units_ + "/Kovra.service").c_str(), F_OK), -1);
  // Removing again gives ENOENT and makes no systemctl call.
  EXPECT_EQ(manager_->Remove(kName).error_number(), ENOENT);
  EXPECT_EQ(Calls(), "");
}

TEST_F(SystemdServiceManagerTest, StartStopAndQueryGoThroughSystemctl) {
  ServiceQuery query;
  ASSERT_TRUE(manager_->Query(kName, &query).ok());
  EXPECT_EQ(query.state, ServiceState::kNotInstalled);
  // With no unit installed, Start fails before calling systemctl.
  EXPECT_FALSE(manager_->Start(kName).ok());
  EXPECT_EQ(Calls(), "");

  ASSERT_TRUE(manager_->Install(RecordFor("/opt/kovra/Kovra", "/opt/kovra")).ok());
  Calls();
  ASSERT_TRUE(manager_->Start(kName).ok());
  ASSERT_TRUE(manager_->Stop(kName).ok());
  // Start and Stop both pass --no-block, so neither waits for the job to finish.
  EXPECT_EQ(Calls(), "<--no-block><start><Kovra.service>\n<--no-block><stop><Kovra.service>\n");

  struct Case {
    const char* show;
    ServiceState state;
    pid_t core;
  };
  // ActiveState maps as follows: active is running, activating is start pending, deactivating is
  // stop pending, and inactive or failed is stopped. LoadState=not-found means not installed
  // whatever ActiveState says, and MainPID becomes the core id.
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\nMainPID=4711\n", ServiceState::kRunning, 4711},
      {"LoadState=loaded\nActiveState=activating\nMainPID=12\n", ServiceState::kStartPending, 12},
      {"LoadState=loaded\nActiveState=deactivating\nMainPID=12\n", ServiceState::kStopPending, 12},
      {"LoadState=loaded\nActiveState=inactive\nMainPID=0\n", ServiceState::kStopped, 0},
      {"LoadState=loaded\nActiveState=failed\nMainPID=0\n", ServiceState::kStopped, 0},
      {"LoadState=not-found\nActiveState=inactive\nMainPID=0\n", ServiceState::kNotInstalled, 0},
  };
  for (const Case& test_case : cases) {
    WriteFileBytes(folder_.File("show"), test_case.show);
    ASSERT_TRUE(manager_->Query(kName, &query).ok());
    EXPECT_EQ(query.state, test_case.state) << test_case.show;
    EXPECT_EQ(query.core_process_id, test_case.core) << test_case.show;
  }
  // Query asks only for the three properties it reads.
  EXPECT_NE(Calls().find("<show><Kovra.service><--property=LoadState,ActiveState,MainPID>\n"), std::string::npos);

  WriteFileBytes(folder_.File("fail-start"), "");
  // A failed systemctl start comes back as EIO.
  EXPECT_EQ(manager_->Start(kName).error_number(), EIO);
}

TEST(ServiceManagerChoiceTest, TheEnvironmentForcesABackEnd) {
  TempDir folder;
  struct Case {
    const char* backend;
    bool opened;
  };
  ::setenv("KOVRA_SERVICE_STATE_DIR", folder.File("local").c_str(), 1);
  ::setenv("KOVRA_SYSTEMD_UNIT_DIR", folder.path().c_str(), 1);
  ::setenv("KOVRA_SYSTEMCTL", "/bin/true", 1);
  // KOVRA_SERVICE_BACKEND picks the back end by name, and "windows" does not open here. The other
  // variables point both back ends at the temp folder and at /bin/true, which always succeeds.
  for (const Case& test_case : {Case{"local", true}, Case{"systemd", true}, Case{"windows", false}}) {
    ::setenv("KOVRA_SERVICE_BACKEND", test_case.backend, 1);
    const auto manager = OpenServiceManager();
    EXPECT_EQ(manager.ok(), test_case.opened) << test_case.backend;
    if (!manager.ok()) continue;
    ASSERT_TRUE(manager.value()->Install(RecordFor("/opt/kovra/Kovra", "/opt/kovra")).ok());
  }
  // The local back end stored its record as Kovra.service in its state folder. The systemd back
  // end wrote a unit with an [Install] section to the unit folder.
  EXPECT_EQ(::access(folder.File("local/Kovra.service").c_str(), F_OK), 0);
  EXPECT_NE(ReadFileBytes(folder.File("Kovra.service")).find("[Install]"), std::string::npos);
  for (const char* name : {"KOVRA_SERVICE_BACKEND", "KOVRA_SERVICE_STATE_DIR", "KOVRA_SYSTEMD_UNIT_DIR", "KOVRA_SYSTEMCTL"})
    ::unsetenv(name);
}

}  // namespace
}  // namespace kovra::platform
