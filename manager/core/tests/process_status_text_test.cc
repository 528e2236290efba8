/*
 * Tests the process and memory status texts. ReadWorkerResidentBytes takes a proc root, so a fake
 * /proc in a temporary folder with hand-written cmdline and status files stands in for the real
 * one. ParseMemInfo and the text makers take plain values.
 */
#include "manager/core/process_status_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kovra::manager {
namespace {

using std::string_literals::operator""s;

// A fake /proc with one process folder.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kovra-manager-proc-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // cmdline is written in binary with its NUL separators, as /proc gives the argument list.
  void Process(pid_t pid, const std::string& command_line, const std::string& status) {
    const std::string folder = root_ + "/" + std::to_string(pid);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/cmdline", std::ios::binary) << command_line;
    std::ofstream(folder + "/status", std::ios::binary) << status;
  }
  std::string root_;
};

TEST_F(ProcFixture, ReadsTheWorkersMemoryOnlyWhenTheCommandLineIsTheWorker) {
  const std::string status = "Name:\tKovra\nVmPeak:\t 9000 kB\nVmRSS:\t    2344 kB\nThreads:\t9\n";
  Process(10, "/opt/kovra/Kovra\0/worker\0"s, status);
  Process(11, "/opt/kovra/Kovra\0/service\0"s, status);
  Process(12, "/opt/other/Kovra\0/worker\0"s, status);
  Process(13, "/opt/kovra/Kovra\0/worker\0"s, "Name:\tKovra\n");  // a kernel thread has no VmRSS
  EXPECT_EQ(ReadWorkerResidentBytes(10, "/opt/kovra", root_), 2344u * 1024);
  // Refused: a service rather than worker argument, a program in another folder, a status without
  // VmRSS, a process with no folder, and process 0.
  for (pid_t other : {11, 12, 13, 14, 0}) EXPECT_FALSE(ReadWorkerResidentBytes(other, "/opt/kovra", root_)) << other;
  // 2344 kB is 2.289 MB, shown as 2.28.
  EXPECT_EQ(WorkerStatusText(10, 3, 2344u * 1024), "工作进程: <10>  连接数: 3  内存: 2.28 MB");
  EXPECT_EQ(WorkerStatusText(10, 0, 0), "工作进程: <10>  连接数: 0  内存: 0 bytes");
}

TEST(MachineMemory, UsedAndTotalInMegabytesWithTheLoad) {
  const MachineMemory memory =
      ParseMemInfo("MemTotal:        8000000 kB\nMemFree:          100000 kB\nMemAvailable:    2000000 kB\n");
  EXPECT_EQ(memory.total_bytes, 8000000ull * 1024);
  // Used is total minus MemAvailable: 6000000 of 8000000 kB is 75%, shown as 5859.38 MB of a total
  // written whole as 7812 MB.
  EXPECT_EQ(MachineMemoryText(memory), "总内存: 5859.38 MB/7812 MB，使用率: 75%");
  // Without MemAvailable, MemFree is taken as available.
  EXPECT_EQ(ParseMemInfo("MemTotal: 1024 kB\nMemFree: 512 kB\n").available_bytes, 512u * 1024);
  EXPECT_EQ(MachineMemoryText({}), "总内存: 0.00 MB/0 MB，使用率: 0%");
  EXPECT_GT(ReadMachineMemory().total_bytes, 0u);
}

}  // namespace
}  // namespace kovra::manager
