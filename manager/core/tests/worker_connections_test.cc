/*
 * Tests the worker lookup against a temporary tree laid out like /proc. The fixture makes a fresh
 * folder for each test, and AddProcess writes one process's command line, its two TCP tables and
 * its descriptor links. Each test then calls IsWorkerProcess or ListWorkerConnections with that
 * folder as the root, after the processes it needs have been added.
 */
#include "manager/core/worker_connections.h"
#include "manager/core/worker_process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kovra::manager {
namespace {

namespace fs = std::filesystem;

// A made-up /proc: process folders with a command line, socket links in fd/ and tables in net/.
class FakeProcFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so pattern becomes the folder's real name; TearDown
    // removes the whole tree so no process folders carry over between tests.
    std::string pattern = (fs::temp_directory_path() / "kovra-proc-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void AddProcess(int pid, const std::string& command_line, const std::vector<uint64_t>& socket_inodes,
                  const std::string& tcp = "", const std::string& tcp6 = "") {
    const fs::path folder = root_ / std::to_string(pid);
    fs::create_directories(folder / "fd");
    fs::create_directories(folder / "net");
    // Written in binary so the NUL separators between arguments reach the file unchanged, as in a
    // real cmdline.
    std::ofstream(folder / "cmdline", std::ios::binary) << command_line;
    std::ofstream(folder / "net/tcp") << tcp;
    std::ofstream(folder / "net/tcp6") << tcp6;
    // Descriptors 0 and 1 point at a device and a pipe, not at sockets, so the code under test has
    // to pass over them; socket links are numbered from 3.
    int descriptor = 3;
    fs::create_symlink("/dev/null", folder / "fd/0");
    fs::create_symlink("pipe:[99]", folder / "fd/1");
    for (uint64_t inode : socket_inodes) {
      fs::create_symlink("socket:[" + std::to_string(inode) + "]", folder / "fd" / std::to_string(descriptor++));
    }
  }

  std::string Root() const { return root_.string(); }

  fs::path root_;
};

using namespace std::string_literals;

TEST_F(FakeProcFolder, OnlyTheWorkerCommandLineCounts) {
  const struct {
    int pid;
    std::string command_line;
    bool worker;
  } cases[] = {
      {10, "/opt/kovra/Kovra\0/worker\0"s, true},
      {11, "/srv/other/Kovra\0/worker\0"s, false},           // another installation's worker
      {17, "/opt/kovra/Kovra\0/WORKER\0"s, false},           // the service starts it with "/worker"
      {12, "/opt/kovra/Kovra\0/service\0"s, false},           // the core process
      {13, "/usr/bin/php-cgi\0"s, false},                      // a number reused by another program
      {14, "/opt/kovra/Kovra\0/worker\0--extra\0"s, false},
      {15, "/opt/kovra/NotKovra\0/worker\0"s, false},
      {16, ""s, false},                                       // a zombie or kernel thread
  };
  // Each case has its own process number, so all cases share one tree without overwriting each
  // other.
  for (const auto& c : cases) {
    AddProcess(c.pid, c.command_line, {});
    EXPECT_EQ(IsWorkerProcess(c.pid, "/opt/kovra", Root()), c.worker) << c.pid;
  }
  EXPECT_FALSE(IsWorkerProcess(0, "/opt/kovra", Root()));
  EXPECT_FALSE(IsWorkerProcess(99, "/opt/kovra", Root()));  // gone
  EXPECT_FALSE(IsWorkerProcess(getpid(), "/opt/kovra"));    // the real /proc: this test is no worker
}

TEST_F(FakeProcFolder, RowsComeFromTheWorkerSocketsOfBothTables) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 100 1\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000 0 0 101 1\n"
      "   2: 0100007F:0016 0100007F:C352 01 00000000:00000000 00:00000000 00000000 0 0 900 1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st ...\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:A000 01 "
      "00000000:00000000 00:00000000 00000000 0 0 102 1\n";
  // The worker holds inodes 100, 101 and 102; inode 900 sits in the same tables but belongs to the
  // other process, so its row must not appear.
  AddProcess(20, "/srv/Kovra\0/worker\0"s, {100, 101, 102}, tcp, tcp6);
  AddProcess(21, "/usr/sbin/sshd\0"s, {900}, tcp, tcp6);

  const std::vector<ConnectionRow> rows = ListWorkerConnections(20, "/srv", Root());
  // The expected values follow from the hex fields: 0x1F90 is port 8080 and 0xC350 is 50000, and
  // state 0A marks the row checked at index 0.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].state_text, "监听");
  EXPECT_EQ(rows[0].local_port, 8080);
  EXPECT_EQ(rows[1].remote_port, 50000);
  EXPECT_EQ(rows[2].local_address, "::1");
  EXPECT_EQ(rows[2].remote_port, 0xA000);
  EXPECT_EQ(rows[2].process_id, 20);
  // Three rows but a count of two: one row is in state 0A and the other two are in state 01.
  EXPECT_EQ(CountConnections(rows), 2);

  EXPECT_TRUE(ListWorkerConnections(21, "/srv", Root()).empty());  // not the worker, though it holds sockets
  EXPECT_TRUE(ListWorkerConnections(0, "/srv", Root()).empty());
}

}  // namespace
}  // namespace kovra::manager
