/*
 * Checks how the error log and the stamped-line writers lay out and deliver lines: a 19-character
 * timestamp, " - - ", the message, then CR LF. It covers appending to an existing file, creating a
 * new one, and losing lines quietly when no log is open. It also checks that lines stay whole when
 * threads and a forked process write at once, and how a thread that gathers access-log lines
 * writes them. OpenErrorLog and WriteErrorLog take no log object, so each test writes to whichever
 * log was opened last; the fixture opens one in a temporary folder before each test and closes it
 * afterwards.
 */
#include "server/log/error_log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/files/tests/temp_dir.h"

namespace kovra {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Lines without their CR LF; the text after the last CR LF (empty for a complete file) is dropped.
std::vector<std::string> SplitLogLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  // For "a\r\nbc\r\nd", end is found at 1 and then at 5, giving "a" and "bc"; the trailing "d" is
  // never pushed.
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(bytes.substr(start, end - start));
  return lines;
}

bool IsStamp(const std::string& text) {
  // regex_match must cover the whole text, so callers pass exactly the first 19 characters of a
  // line.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  return std::regex_match(text, stamp);
}

class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenErrorLog(log_path_); }
  void TearDown() override { CloseErrorLog(); }

  TempDir dir_;
  // This is initialised after dir_ because it is declared after it, so the temporary folder exists
  // when the path is built.
  std::string log_path_ = dir_.File("error.log");
};

std::tm MakeTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  // std::tm counts years from 1900 and months from 0, so 2018-03 is stored as 118 and 2.
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(LogTimestampTest, FormatsEveryFieldWithFixedWidth) {
  EXPECT_EQ(FormatLogTimestamp(MakeTime(2018, 3, 2, 9, 5, 3)), "2018-03-02 09:05:03");
  EXPECT_EQ(FormatLogTimestamp(MakeTime(2017, 12, 31, 23, 59, 59)), "2017-12-31 23:59:59");
  EXPECT_EQ(FormatLogTimestamp(MakeTime(2000, 1, 1, 0, 0, 0)), "2000-01-01 00:00:00");
  EXPECT_TRUE(IsStamp(FormatLogTimestamp()));
}

TEST_F(ErrorLogTest, TagStartsAtCharacter25AndTextAt34) {
  const std::string tags[] = {"[ Core ] ", "[Worker] ", "[Vhosts] ", "[Plugin] "};
  for (const std::string& tag : tags) WriteErrorLog(tag + "message of " + tag);

  const std::string bytes = ReadFileBytes(log_path_);
  // Ending in CR LF means SplitLogLines dropped no partial last line.
  ASSERT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  const std::vector<std::string> lines = SplitLogLines(bytes);
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(IsStamp(lines[i].substr(0, 19)));
    EXPECT_EQ(lines[i].substr(19, 5), " - - ");
    // The stamp takes 19 characters and the separator 5, so the 9-character tag sits at offsets 24
    // to 32 and the message starts at 33.
    EXPECT_EQ(lines[i].substr(24, 9), tags[i]);  // characters 25 to 33
    EXPECT_EQ(lines[i].substr(33), "message of " + tags[i]);
  }
}

TEST_F(ErrorLogTest, MessageEndingInLineEndLeavesEmptyLines) {
  WriteErrorLog("[ Core ] Unable to install service. No such file or directory\r\n\r\n");
  const std::string bytes = ReadFileBytes(log_path_);
  // The message's own two CR LF plus the one the writer appends give three.
  EXPECT_EQ(bytes.substr(19), " - - [ Core ] Unable to install service. No such file or directory\r\n\r\n\r\n");
}

TEST(ErrorLogFileTest, AppendsToAnExistingLogAndCreatesAMissingOne) {
  TempDir dir;
  const std::string existing = dir.File("error.log");
  WriteFileBytes(existing, "earlier line\r\n");
  OpenErrorLog(existing);
  WriteErrorLog("[ Core ] Kovra/0.4.6");
  // 14 is the length of "earlier line\r\n", so the old content stays in front.
  EXPECT_EQ(ReadFileBytes(existing).substr(0, 14), "earlier line\r\n");
  EXPECT_EQ(SplitLogLines(ReadFileBytes(existing)).size(), 2u);

  const std::string fresh = dir.File("fresh.log");
  OpenErrorLog(fresh);
  WriteErrorLog("[ Core ] Kovra/0.4.6");
  CloseErrorLog();
  EXPECT_EQ(SplitLogLines(ReadFileBytes(fresh)).size(), 1u);
  // Reopening moved writes to fresh.log, so the earlier file still holds its two lines.
  EXPECT_EQ(SplitLogLines(ReadFileBytes(existing)).size(), 2u);
}

TEST(ErrorLogFileTest, LinesAreLostQuietlyWithoutALog) {
  TempDir dir;
  CloseErrorLog();
  WriteErrorLog("[ Core ] nowhere");
  // Opening under a folder that does not exist neither creates it nor fails the test; the write
  // after it is dropped.
  OpenErrorLog(dir.File("missing-folder/error.log"));
  WriteErrorLog("[ Core ] nowhere");
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing-folder")));
  CloseErrorLog();
}

// A line written while another process appends through its own descriptor, and while other threads
// of this process write, stays whole.
TEST_F(ErrorLogTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 300;
  // Long messages make any mix of two writers' bytes show up as text outside the expected set.
  const std::string long_text(600, 'x');

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child writes through its own descriptor and leaves with _exit, so the fixture's destructor
  // does not run in it and the folder is not removed under the parent.
  if (child == 0) {
    OpenErrorLog(log_path_);
    for (int i = 0; i < kLinesEach; ++i) WriteErrorLog("[ Core ] child " + long_text);
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) WriteErrorLog("[Worker] thread" + std::to_string(t) + " " + long_text);
    });
  for (std::thread& thread : threads) thread.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string bytes = ReadFileBytes(log_path_);
  const std::vector<std::string> lines = SplitLogLines(bytes);
  // Four threads and one child, 300 lines each, make 1500 lines.
  ASSERT_EQ(lines.size(), size_t{(kThreads + 1) * kLinesEach});
  std::set<std::string> messages = {"[ Core ] child " + long_text};
  for (int t = 0; t < kThreads; ++t) messages.insert("[Worker] thread" + std::to_string(t) + " " + long_text);
  for (const std::string& line : lines) {
    ASSERT_GE(line.size(), 24u) << line;
    ASSERT_TRUE(IsStamp(line.substr(0, 19))) << line;
    ASSERT_EQ(line.substr(19, 5), " - - ");
    // Any interleaving would produce a message that is not one of the five sent, or a line without
    // a stamp.
    ASSERT_TRUE(messages.count(line.substr(24))) << line;
  }
}

TEST(AppendStampedLineTest, WritesOneStampedLineToTheDescriptor) {
  TempDir dir;
  const std::string path = dir.File("access.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(AppendStampedLine(fd, "GET / 200").ok());
  ASSERT_TRUE(AppendStampedLine(fd, "GET /a 404").ok());
  ::close(fd);
  const std::vector<std::string> lines = SplitLogLines(ReadFileBytes(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(IsStamp(lines[0].substr(0, 19)));
  EXPECT_EQ(lines[0].substr(19), " - - GET / 200");
  EXPECT_EQ(lines[1].substr(19), " - - GET /a 404");
}

TEST(AppendStampedLineTest, GatheringThreadWritesEachLogsLinesInOrderAtTheEndOfItsRound) {
  TempDir dir;
  const std::string first = dir.File("first.log");
  const std::string second = dir.File("second.log");
  const int first_fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int second_fd = ::open(second.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(first_fd, 0);
  ASSERT_GE(second_fd, 0);
  // Another thread that does not gather writes at once.
  std::thread([&] { AppendStampedLineGathered(first_fd, "at once"); }).join();
  EXPECT_EQ(SplitLogLines(ReadFileBytes(first)).size(), 1u);
  std::thread([&] {
    GatherStampedLinesOnThisThread();
    AppendStampedLineGathered(first_fd, "GET /1 200");
    AppendStampedLineGathered(second_fd, "GET /x 404");
    AppendStampedLineGathered(first_fd, "GET /2 200");
    // Only the earlier "at once" line is on disk; the two gathered lines wait for
    // WriteGatheredLines.
    EXPECT_EQ(SplitLogLines(ReadFileBytes(first)).size(), 1u);  // still gathered
    WriteGatheredLines();
    // A round that gathers a lot writes before its end.
    const std::string long_text(1000, 'x');
    for (int i = 0; i < 40; ++i) AppendStampedLineGathered(second_fd, long_text);
    // Forty lines of about 1000 bytes force writes before the round ends; only a lower bound is
    // checked, since how much is held back is not fixed here.
    EXPECT_GE(SplitLogLines(ReadFileBytes(second)).size(), 30u);
    WriteGatheredLines();
  }).join();
  ::close(first_fd);
  ::close(second_fd);
  const std::vector<std::string> lines = SplitLogLines(ReadFileBytes(first));
  // The first line plus the two gathered ones, in the order they were gathered.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(19), " - - GET /1 200");
  EXPECT_EQ(lines[2].substr(19), " - - GET /2 200");
  const std::vector<std::string> other = SplitLogLines(ReadFileBytes(second));
  // One 404 line plus forty long lines.
  ASSERT_EQ(other.size(), 41u);
  EXPECT_EQ(other[0].substr(19), " - - GET /x 404");
}

}  // namespace
}  // namespace kovra
