/*
 * Tests of the pool plug-in: how list and number values of the file are read, how
 * OpenApplicationPools opens, stops or retries for an ini file written to a fresh temporary
 * folder, how ApplicationListener answers a port between Hold and Release, how StartPoolProgram
 * starts a program on a listening socket, and what the plug-in's entry points give the host. The
 * free functions are loopback socket probes shared by the tests. PoolConfigTest writes the file,
 * records every retry report and, in TearDown, lets go of the pools before removing the folder.
 */
#include "plugins/fastcgi-pool/process_pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text_rules.h"
#include "plugins/fastcgi-pool/application_listener.h"
#include "plugins/fastcgi-pool/pool_program.h"
#include "plugins/fastcgi/tests/fake_host.h"

namespace kovra::plugins::pool {
namespace {

// Reads back the port the system gave the socket; sin_port is in network order, hence ntohs.
int LocalPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Binding to port 0 lets the system choose an unused loopback port; the probe is closed again so
// that the code under test can bind that port itself.
int FreePort() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int port = LocalPort(probe);
  close(probe);
  return port;
}

// The probe sets no reuse option, so its bind succeeds only while no socket holds the loopback
// address on this port.
bool PortIsFree(int port) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return free;
}

class PoolConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kovra-pool-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override {
    setup_.pools.clear();  // closes the sockets
    std::filesystem::remove_all(folder_);
  }
  PoolSetup& Open(const std::string& text) {
    const std::string path = folder_ + "/Kovra_FPM.ini";
    std::ofstream(path) << text;
    // Reports are collected so that each test can check how many retries were announced and with
    // which text; pause stays empty unless a test sets it, so the calling thread sleeps between
    // tries.
    retry_.report = [this](const std::string& message) { reports_.push_back(message); };
    setup_ = OpenApplicationPools(path, retry_);
    return setup_;
  }

  std::string folder_;
  PoolSetup setup_;
  BindRetry retry_;
  std::vector<std::string> reports_;
};

// Occupies the port with a listening socket, standing for another process; -1 when the port cannot
// be taken.
int ListenOn(int port) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(holder, 1) != 0) {
    close(holder);
    return -1;
  }
  return holder;
}

TEST(PoolTextTest, ApplicationNamesAndNumbers) {
  using Names = std::vector<std::string>;
  // Items keep their blanks and inner or leading empty items stay, but a trailing comma adds no
  // item and an empty text gives no item.
  EXPECT_EQ(platform::SplitList("a,b"), (Names{"a", "b"}));
  EXPECT_EQ(platform::SplitList(" a ,b,"), (Names{" a ", "b"}));
  EXPECT_EQ(platform::SplitList(",a,,b"), (Names{"", "a", "", "b"}));
  EXPECT_EQ(platform::SplitList(""), Names{});
  struct Case {
    const char* text;
    int32_t value;
  } numbers[] = {{"5", 5}, {"  12abc", 12}, {"x", 0}, {"", 0}, {"-3", -3}, {"+7", 7}, {"99999999999", 2147483647}};
  for (const Case& c : numbers) EXPECT_EQ(ReadLeadingInteger(c.text), c.value) << c.text;
}

// Uses CRLF line endings; "numberofprocess=x" has no digits and reads as 0, while application two
// gives none and keeps the default 5, and one gives no ip and gets 127.0.0.1.
TEST_F(PoolConfigTest, EveryApplicationListensInListOrder) {
  const int first = FreePort(), second = FreePort();
  PoolSetup& setup =
      Open("[Kovra-FPM]\r\napplications=one,two\r\n[one]\r\nprocess=/bin/true\r\nport=" + std::to_string(first) +
           "\r\nnumberofprocess=x\r\n[two]\r\nprocess=/bin/false -a\r\nip=127.0.0.1\r\nport=" + std::to_string(second) +
           "\r\n");
  EXPECT_EQ(setup.stop_message, "");
  ASSERT_EQ(setup.pools.size(), 2u);
  EXPECT_EQ(setup.pools[0].name, "one");
  EXPECT_EQ(setup.pools[0].numberofprocess, 0);
  EXPECT_EQ(setup.pools[0].ip, "127.0.0.1");
  EXPECT_EQ(LocalPort(setup.pools[0].listen_socket.get()), first);
  EXPECT_EQ(setup.pools[1].process, "/bin/false -a");
  EXPECT_EQ(setup.pools[1].numberofprocess, 5);
  // Listening: a client connects although no program accepts yet.
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(second));
  // A connection is queued by the kernel once the socket listens, so it succeeds with no program
  // running.
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(client);
}

TEST_F(PoolConfigTest, DefaultAddressIsLoopbackPort9000) {
  // The defaults can only be checked on port 9000, so the test is skipped rather than failed when
  // something else holds it.
  if (!PortIsFree(9000)) GTEST_SKIP() << "port 9000 is taken on this machine";
  PoolSetup& setup = Open("[Kovra-FPM]\napplications=php\n[php]\nprocess=php-cgi\n");
  ASSERT_EQ(setup.pools.size(), 1u);
  EXPECT_EQ(setup.pools[0].ip, "127.0.0.1");
  EXPECT_EQ(setup.pools[0].port, 9000);
  EXPECT_EQ(LocalPort(setup.pools[0].listen_socket.get()), 9000);
}

TEST_F(PoolConfigTest, StopsTheWholePoolWithOneMessage) {
  const int port = FreePort();
  const std::string same_port = "port=" + std::to_string(port) + "\n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"[Kovra-FPM]\napplications=\n", "FastCGI 进程池: No configured FastCGI application pool."},
      {"", "FastCGI 进程池: No configured FastCGI application pool."},
      {"[Kovra-FPM]\napplications=a,b\n[a]\nprocess=/bin/true\n" + same_port + "[b]\n",
       "FastCGI 进程池: b : No configured process to start."},
      {"[Kovra-FPM]\napplications=a,b\n[a]\nprocess=/bin/true\n" + same_port + "[b]\nprocess=/bin/true\n" + same_port,
       "FastCGI 进程池: b : An Error occurred at bind(). 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
      {"[Kovra-FPM]\napplications=a,b\n[a]\nprocess=/bin/true\nip=0.0.0.0\n" + same_port +
           "[b]\nprocess=/bin/true\nip=127.1\nport=" + std::to_string(port + 65536) + "\n",
       "FastCGI 进程池: b : An Error occurred at bind(). 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
      {"[Kovra-FPM]\napplications=a\n[a]\nprocess=/bin/true\nip=localhost\n" + same_port,
       "FastCGI 进程池: a : An Error occurred at bind(). localhost:" + std::to_string(port) +
           ": not a dotted IPv4 address"},
      {"[Kovra-FPM]\napplications=,a\n[a]\nprocess=/bin/true\n", "FastCGI 进程池:  : No configured process to start."},
  };
  for (const Case& c : cases) {
    reports_.clear();
    PoolSetup& setup = Open(c.text);
    EXPECT_EQ(setup.stop_message, c.message);
    EXPECT_EQ(reports_, std::vector<std::string>{}) << "a stop is no retry";
    EXPECT_TRUE(setup.pools.empty());
    EXPECT_TRUE(PortIsFree(port)) << "sockets of earlier applications are closed again";
  }
}

// Application two's port is held by another socket; pause records each wait instead of sleeping
// and frees the port on the eighth, so the ninth bind try succeeds.
TEST_F(PoolConfigTest, PortTakenByAnotherProcessIsTriedAgainUntilItIsFree) {
  const int first = FreePort(), second = FreePort();
  int holder = ListenOn(second);
  ASSERT_GE(holder, 0);
  std::vector<int64_t> pauses;
  retry_.pause = [&](std::chrono::milliseconds pause) {
    pauses.push_back(pause.count());
    if (pauses.size() == 8) close(holder);
  };
  PoolSetup& setup = Open("[Kovra-FPM]\napplications=one,two\n[one]\nprocess=/bin/true\nport=" +
                          std::to_string(first) + "\n[two]\nprocess=/bin/true\nport=" + std::to_string(second) + "\n");
  EXPECT_EQ(setup.stop_message, "");
  ASSERT_EQ(setup.pools.size(), 2u);
  EXPECT_EQ(LocalPort(setup.pools[1].listen_socket.get()), second);
  EXPECT_EQ(reports_, std::vector<std::string>{"FastCGI 进程池: two : An Error occurred at bind(). 127.0.0.1:" +
                                               std::to_string(second) + ": Address already in use"});
  // The wait doubles from 100 ms; the next doubling, 6400, is capped at 5000, and the cap repeats.
  EXPECT_EQ(pauses, (std::vector<int64_t>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
}

// A client connected to the port, or -1.
int ConnectTo(int port) {
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(client);
    return -1;
  }
  return client;
}

// Whether the server side of client's connection closes within timeout_ms (end of stream or reset).
bool ClosedWithin(int client, int timeout_ms) {
  // End of stream and reset both make the socket readable; a timeout or error gives false. recv
  // then tells a close (0 or -1) from data that arrived.
  pollfd watched{client, POLLIN, 0};
  if (poll(&watched, 1, timeout_ms) != 1) return false;
  char byte;
  return recv(client, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A connection to the port that its server closes at once, as a client of the pool meets it while no
// program runs.
bool AnsweredAtOnce(int port) {
  const int client = ConnectTo(port);
  // A connect that fails counts as not answered; the 5 s limit only bounds a failing test.
  const bool closed = client >= 0 && ClosedWithin(client, 5000);
  if (client >= 0) close(client);
  return closed;
}

// Another socket, even one that asks to share the address, cannot have the port.
bool OthersCanBind(int port) {
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Both sharing options are asked for, so a false result shows the port is held in a way even
  // such a socket cannot share.
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(other);
  return bound;
}

// The program's part: takes the next connection, which must come within timeout_ms.
int AcceptAsProgram(int listen_socket, int timeout_ms) {
  // Polling first makes a missing connection fail after timeout_ms instead of blocking the test;
  // the accepted socket is non-blocking.
  pollfd watched{listen_socket, POLLIN, 0};
  if (poll(&watched, 1, timeout_ms) != 1) return -1;
  return accept4(listen_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// StartAcceptor makes the pool close every connection at once; Hold counts keepers and hands back
// the same socket, now blocking, for a program. Only the Release that matches the last Hold lets
// the acceptor answer again.
TEST_F(PoolConfigTest, PortStaysBoundAndIsAnsweredByThePoolWhileNoProgramHoldsIt) {
  const int port = FreePort();
  PoolSetup& setup =
      Open("[Kovra-FPM]\napplications=php\n[php]\nprocess=/bin/true\nport=" + std::to_string(port) + "\n");
  ASSERT_EQ(setup.pools.size(), 1u);
  const int socket_of_pool = setup.pools[0].listen_socket.get();
  {
    ApplicationListener listener(socket_of_pool);
    ASSERT_TRUE(listener.StartAcceptor().ok());
    EXPECT_TRUE(AnsweredAtOnce(port));
    EXPECT_FALSE(OthersCanBind(port));

    // Held: the program's socket, blocking, and what comes waits for the program.
    platform::StatusOr<int> first = listener.Hold(), second = listener.Hold();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value(), socket_of_pool);
    EXPECT_EQ(second.value(), socket_of_pool);
    EXPECT_EQ(fcntl(socket_of_pool, F_GETFL) & O_NONBLOCK, 0);
    const int queued = ConnectTo(port);
    ASSERT_GE(queued, 0);
    // While held, the queued connection is left for the program: nothing closes it within 300 ms.
    EXPECT_FALSE(ClosedWithin(queued, 300));
    listener.Release();
    EXPECT_FALSE(ClosedWithin(queued, 300)) << "one keeper still holds it";

    // The last release: the connection left in the queue is answered too, and the port stays bound.
    listener.Release();
    // After the last release the acceptor also closes the connection that was already queued.
    EXPECT_TRUE(ClosedWithin(queued, 5000));
    close(queued);
    EXPECT_TRUE(AnsweredAtOnce(port));
    EXPECT_FALSE(OthersCanBind(port));
    listener.Release();  // one release too many changes nothing
    EXPECT_TRUE(AnsweredAtOnce(port));

    // A program started while the pool waits for connections gets every connection from its start:
    // none is closed by the pool, however the two meet.
    for (int round = 0; round < 200; ++round) {
      ASSERT_TRUE(listener.Hold().ok());
      const int client = ConnectTo(port);
      ASSERT_GE(client, 0);
      const int taken = AcceptAsProgram(socket_of_pool, 5000);
      ASSERT_GE(taken, 0) << "the pool took the program's connection in round " << round;
      EXPECT_EQ(send(client, "x", 1, MSG_NOSIGNAL), 1);
      char byte = 0;
      pollfd readable{taken, POLLIN, 0};
      EXPECT_EQ(poll(&readable, 1, 5000), 1);
      EXPECT_EQ(recv(taken, &byte, 1, 0), 1);
      close(taken);
      close(client);
      listener.Release();
      // Every twentieth round checks that the pool answers again once the round's release is done.
      if (round % 20 == 0) {
        EXPECT_TRUE(AnsweredAtOnce(port));
      }
    }
  }
  // The listener stopped its acceptor and left the socket open: it still listens, unanswered.
  EXPECT_FALSE(OthersCanBind(port));
  const int after = ConnectTo(port);
  ASSERT_GE(after, 0);
  EXPECT_FALSE(ClosedWithin(after, 300));
  close(after);
}

// The Python program treats its standard input as the listening socket, accepts one connection and
// writes back its working directory, its process group and the device number of its standard
// output.
TEST(PoolProgramTest, ProgramAcceptsOnTheListeningSocketInItsOwnGroupAndFolder) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const int port = LocalPort(listener);

  PoolProgramLaunch launch;
  launch.arguments = SplitCommandLine(
      "/usr/bin/python3 -c \"import os,socket;c,_=socket.socket(fileno=0).accept();"
      "c.sendall(('%s %d %d' % (os.getcwd(), os.getpgrp(), os.fstat(1).st_rdev)).encode())\"");
  // The working directory is taken from the program path, which is why the answer must start with
  // /usr/bin.
  launch.working_directory = ProgramFolder(launch.arguments);
  launch.environment = {"PATH=/usr/bin:/bin"};
  launch.listen_socket = listener;
  ProgramProcess program;
  ASSERT_EQ(StartPoolProgram(launch, program).error_number(), 0);
  const pid_t process_id = program.Id();
  ASSERT_GT(process_id, 0);

  int client = socket(AF_INET, SOCK_STREAM, 0);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string answer;
  char buffer[256];
  // Reads until the program closes the connection, so the whole answer is in before it is
  // compared.
  for (ssize_t n; (n = recv(client, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(client);
  const std::optional<int> status = program.WaitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Once the exit is collected, Id reads 0 again.
  EXPECT_EQ(program.Id(), 0);
  struct stat null_device {};
  stat("/dev/null", &null_device);
  // A process group equal to the process id shows the program leads its own group; a device number
  // equal to /dev/null's shows where its standard output goes.
  EXPECT_EQ(answer, "/usr/bin " + std::to_string(process_id) + " " + std::to_string(null_device.st_rdev));
  close(listener);
}

TEST(PoolProgramTest, ProgramThatCannotStartReportsWhy) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  PoolProgramLaunch launch;
  launch.listen_socket = listener;
  ProgramProcess program;
  launch.arguments = {"/no/such/program"};
  // A missing absolute path, a bare name found nowhere and a missing working directory each give
  // ENOENT back as the start error, and program keeps no id.
  EXPECT_EQ(StartPoolProgram(launch, program).error_number(), ENOENT);
  launch.arguments = {"no-such-program-anywhere"};
  EXPECT_EQ(StartPoolProgram(launch, program).error_number(), ENOENT);
  launch.arguments = {"/bin/true"};
  launch.working_directory = "/no/such/folder";
  EXPECT_EQ(StartPoolProgram(launch, program).error_number(), ENOENT);
  EXPECT_EQ(program.Id(), 0);
  close(listener);
}

TEST(FpmPluginTest, RequestsGetThePointerToTheFastCgiPlugin) {
  fastcgi::testing::FakeHost host;
  FpmPluginProc(&host.block);
  // Only the status page: it ends the request, and a second end could hit the next pipelined one.
  EXPECT_EQ(host.events, (std::vector<std::string>{"status"}));
  // Text of the 500 page telling the user that this plug-in only keeps the pool and that the
  // FastCGI plug-in runs programs.
  EXPECT_EQ(host.status, 500);
  EXPECT_EQ(host.status_text,
            "<li>本插件仅仅用于维护 FastCGI 进程池。</li><li>要使用 FastCGI 运行您的程序，请选用 FastCGI 插件。</li>");
  const char *name = nullptr, *version = nullptr, *author = nullptr, *description = nullptr;
  GetFpmPluginDesc(&name, &version, &author, &description);
  EXPECT_STREQ(name, "FastCGI 进程池");
  EXPECT_STREQ(version, "2.3");
}

TEST(FpmPluginTest, OldHostIsRefused) {
  fastcgi::testing::FakeHost& startup = fastcgi::testing::FakeHost::Startup();
  startup.logs.clear();
  // Host version 3 is refused: the banner is logged first, then the version message, and 0 refuses
  // the plug-in.
  EXPECT_EQ(InitFpmPlugin(3, startup.block.server_support), 0);
  EXPECT_EQ(startup.logs,
            (std::vector<std::string>{"Kovra FPM Plugin v2.3", "FastCGI 进程池: Not supported version."}));
}

}  // namespace
}  // namespace kovra::plugins::pool
