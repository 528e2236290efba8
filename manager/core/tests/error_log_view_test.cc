#include "manager/core/error_log_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kovra::manager {
namespace {

namespace fs = std::filesystem;

struct LineCase {
  std::string line;
  const char* time;
  const char* source;
  std::string text;
  bool is_error;
};

TEST(ErrorLogViewTest, TranslatesLines) {
  const LineCase cases[] = {
      {"2017-05-30 08:55:44 - - [Worker] Loading Virtual Hosts...", "05-30 08:55:44", "工作进程",
       "正在加载虚拟主机...", false},
      {"2017-05-30 08:55:45 - - [Worker] Initialization Sequence Completed.", "05-30 08:55:45", "工作进程",
       "初始化过程完毕, 服务正常提供中.", false},
      {"2017-05-30 08:55:46 - - [ Core ] Worker crashed(0x89). Restarting worker process... PID: 4711",
       "05-30 08:55:46", "核心进程", "Worker崩溃(0x89).正在重新启动工作进程... PID: 4711", true},
      {"2017-05-30 08:55:47 - - [Vhosts] Error while loading vhost: My server.ini, invalid doc_root.", "05-30 08:55:47",
       "虚拟主机", "无法加载虚拟主机: My server.ini, 无效的 doc_root.", true},
      // The values the server put into a line it knows keep their words: the reason of a port that
      // could not be opened, its address and the site's file.
      {"2017-05-30 08:55:47 - - [Worker] Error(10007) - Unable to start server #1 : Address already in use "
       "(127.0.0.1:8080 for HTTP, asked for by MyWeb.ini)",
       "05-30 08:55:47", "工作进程",
       "错误(10007) - 无法启动服务器 #1 : Address already in use (127.0.0.1:8080 for HTTP, asked for by MyWeb.ini)",
       true},
      // A line the view does not know stands as the server wrote it; its picture still follows its
      // words.
      {"2017-05-30 08:55:47 - - [Worker] MaxConn 30000 needs 60016 file descriptors, but their hard limit is 4096: "
       "about 2036 connections per server can be served.",
       "05-30 08:55:47", "工作进程",
       "MaxConn 30000 needs 60016 file descriptors, but their hard limit is 4096: about 2036 connections per server "
       "can be served.",
       false},
      {"2017-05-30 08:55:47 - - [Worker] Error: answer file /x could not be written", "05-30 08:55:47", "工作进程",
       "Error: answer file /x could not be written", true},
      // Plug-ins keep their own words; the picture still follows the Chinese words.
      {"2017-05-30 08:55:48 - - [Plugin] Error: backend gone", "05-30 08:55:48", "插件系统",
       "Error: backend gone", false},
      {"2017-05-30 08:55:48 - - [Plugin] 无法连接", "05-30 08:55:48", "插件系统", "无法连接", true},
      {"2017-05-30 08:55:49 - - [Server] Unable to start server", "05-30 08:55:49", "Server",
       "Unable to start server", true},
      // Short lines take only the bytes they have.
      {"2017-05-30 08:55:49 - - [", "05-30 08:55:49", "", "", false},
      {"2017-05-30 08:55:49 - - [Wor", "05-30 08:55:49", "Wor", "", false},
      {"2017-05-30 08:55:49 - - [Worker]", "05-30 08:55:49", "工作进程", "", false},
      {"2017-05-30 08:55:49 - - [Worker] ", "05-30 08:55:49", "工作进程", "", false},
      // Lines of another layout are still cut at the same places.
      {"just some words that are long enough", "some words tha", "long e", "ugh", false},
      // A text in the legacy code page reads as GBK; bytes that begin no character there either
      // become U+FFFD, as does a multi-byte character cut by a field edge.
      {"2017-05-30 08:55:48 - - [Plugin] \xCE\xDE\xB7\xA8\xC1\xAC\xBD\xD3", "05-30 08:55:48", "插件系统",
       "无法连接", true},
      {"2017-05-30 08:55:49 - - [Worker] bad \xFF\xC3 end", "05-30 08:55:49", "工作进程",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD end", false},
      {"201\xE4\xB8\xAD" "5-30 08:55:49 - - [Worker] x", "\xEF\xBF\xBD" "5-30 08:55:49", "工作进程", "x", false},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<ErrorLogRow> row = TranslateErrorLogLine(c.line);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->time, c.time);
    EXPECT_EQ(row->source, c.source);
    EXPECT_EQ(row->text, c.text);
    EXPECT_EQ(row->is_error, c.is_error);
  }
  EXPECT_FALSE(TranslateErrorLogLine("2017-05-30 08:55:49 - -").has_value());  // 23 bytes
  EXPECT_FALSE(TranslateErrorLogLine("").has_value());
}

TEST(ErrorLogViewTest, ParsesRowsAndTakesTheWorkerPidOnlyFromTheCore) {
  const std::string log =
      "2017-05-30 08:55:40 - - [ Core ] Initializing worker process... PID: 100\r\n"
      "\r\n"
      "short line\r\n"
      "2017-05-30 08:55:41 - - [Plugin] child started, PID: 555\r\n"
      "2017-05-30 08:55:42 - - [Worker] Initialization Sequence Completed.\r\n"
      "2017-05-30 08:55:43 - - [ Core ] Worker crashed(0x01). Restarting worker process... PID: 200\r\n"
      "2017-05-30 08:55:44 - - [Worker] Initialization Sequence Completed.\r\n"
      "2017-05-30 08:55:45 - - [Worker] PID: 999 is not the core speaking\r\n"
      "2017-05-30 08:55:46 - - [ Core ] cut sho";  // the server is still writing it
  const ErrorLogContents contents = ParseErrorLog(log);
  ASSERT_EQ(contents.rows.size(), 7u);
  EXPECT_EQ(contents.worker_pid, 200);
  EXPECT_EQ(contents.rows.back().text, "cut sho");
  EXPECT_EQ(FindLastWorkerStart(contents.rows), 4u);
  EXPECT_EQ(contents.rows[4].stamp, "2017-05-30 08:55:44");

  EXPECT_FALSE(ParseErrorLog("2017-05-30 08:55:41 - - [Plugin] PID: 555\r\n").worker_pid.has_value());
  EXPECT_FALSE(ParseErrorLog("2017-05-30 08:55:41 - - [ Core ] PID: none\r\n").worker_pid.has_value());
  EXPECT_FALSE(FindLastWorkerStart(ParseErrorLog("2017-05-30 08:55:41 - - [ Core ] x\r\n").rows).has_value());
}

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

TEST(ErrorLogViewTest, UptimeComesFromTheStampsOwnDate) {
  // Across a year end: 31 December 23:00 to 1 January 00:30.
  EXPECT_EQ(SecondsSinceStamp("2026-12-31 23:00:00", LocalTime(2027, 1, 1, 0, 30, 0)), 5400);
  // A start more than a year ago counts its whole time.
  EXPECT_EQ(SecondsSinceStamp("2025-06-01 00:00:00", LocalTime(2026, 6, 1, 0, 0, 5)),
            LocalTime(2026, 6, 1, 0, 0, 5) - LocalTime(2025, 6, 1, 0, 0, 0));
  // A stamp in the future (the clock was set back) is never a negative uptime.
  EXPECT_EQ(SecondsSinceStamp("2027-01-01 00:00:10", LocalTime(2027, 1, 1, 0, 0, 0)), 0);
  for (const char* bad : {"", "2027-01-01 00:00", "2027-13-01 00:00:00", "2027/01/01 00:00:00",
                          "20x7-01-01 00:00:00", "2027-01-01 24:00:00"}) {
    EXPECT_FALSE(SecondsSinceStamp(bad, LocalTime(2027, 1, 1, 0, 0, 0)).has_value()) << bad;
  }
}

TEST(ErrorLogViewTest, ReadsOnlyTheLastPartOfALargeLog) {
  std::string pattern = (fs::temp_directory_path() / "kovra-errorlog-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  const std::string path = (folder / "error.log").string();
  EXPECT_EQ(ReadErrorLogTail(path), "");  // missing

  const std::string line = "2017-05-30 08:55:44 - - [Worker] line\r\n";  // 39 bytes
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 10; ++i) out << line;
  }
  EXPECT_EQ(ReadErrorLogTail(path), std::string(ReadErrorLogTail(path, 1000)));
  EXPECT_EQ(ReadErrorLogTail(path, 390).size(), 390u);
  // 100 bytes end inside the third line from the end: that cut line is dropped.
  EXPECT_EQ(ReadErrorLogTail(path, 100), line + line);
  EXPECT_EQ(ReadErrorLogTail(path, 20), "");
  fs::remove_all(folder);
}

// The program runs as root: a link or a FIFO in the log's place is neither followed nor waited on,
// and emptying leaves it and what it points at alone.
TEST(ErrorLogViewTest, LeavesALinkOrAFifoInTheLogsPlaceAlone) {
  std::string pattern = (fs::temp_directory_path() / "kovra-errorlog-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  const std::string path = (folder / "error.log").string();
  const std::string target = (folder / "elsewhere").string();
  std::ofstream(target, std::ios::binary) << "2017-05-30 08:55:44 - - [Worker] kept\r\n";
  fs::create_symlink(target, path);
  EXPECT_EQ(ReadErrorLogTail(path), "");
  EXPECT_EQ(EmptyErrorLog(path).error_number(), ELOOP);
  EXPECT_EQ(fs::file_size(target), 39u);

  fs::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(ReadErrorLogTail(path), "");
  EXPECT_FALSE(EmptyErrorLog(path).ok());
  EXPECT_TRUE(fs::is_fifo(path));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kovra::manager
