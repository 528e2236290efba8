// The log view's reading of error.log: lines of "YYYY-MM-DD hh:mm:ss - - [Source] text" turned into
// rows of time, source and text with the server's phrases in Chinese, the worker's process id taken
// from the core's lines, and the worker's uptime from its start line.
// Everything here is free of shared state; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace kovra::manager {

// Only the last part of a larger log is read, so a log that was never cleared stays quick to show.
inline constexpr size_t kErrorLogReadLimit = 1024 * 1024;

// The start of the worker's "Initialization Sequence Completed." line as the view shows it.
inline constexpr std::string_view kWorkerStartedText = "初始化过程完毕, 服务正常提供中.";

struct ErrorLogRow {
  std::string stamp;   // the line's first 19 bytes: "YYYY-MM-DD hh:mm:ss"
  std::string time;    // "MM-DD hh:mm:ss"
  std::string source;  // "核心进程", "工作进程", "虚拟主机", "插件系统" or the bracket's text
  std::string text;    // translated unless the source is a plug-in
  bool is_error = false;
};

struct ErrorLogContents {
  std::vector<ErrorLogRow> rows;
  // From the last "PID: " of the core's lines; unset when none gave one.
  std::optional<int32_t> worker_pid;
};

// The file's bytes, or only its last max_bytes when it is larger (the line cut by that start is
// dropped). Empty when the file is missing, unreadable, empty, a link or not a regular file. The
// file is opened read-only, so the server may go on appending meanwhile.
std::string ReadErrorLogTail(const std::string& path, size_t max_bytes = kErrorLogReadLimit);

// Empties the log in place (creating it when missing, mode 0644): the server keeps appending to the
// same file. Failed with the system's error number when it cannot be opened or cut, or when the path
// is a link (ELOOP) or not a regular file (EINVAL), which are left as they are.
platform::Status EmptyErrorLog(const std::string& path);

// One line without its CR LF. Lines shorter than 24 bytes give no row; longer ones are cut at the
// fixed places of the stamp, the source and the text, each field taking only the bytes the line
// has. A field that is not UTF-8 is read as GBK (TextFromFileBytes).
// The text is in Chinese only for the server's own lines that the view knows
// (TranslateKnownLine); others keep the server's words.
std::optional<ErrorLogRow> TranslateErrorLogLine(std::string_view line);

// The rows of every line split at CR LF, in file order.
ErrorLogContents ParseErrorLog(std::string_view bytes);

// Index of the last row whose text starts with kWorkerStartedText.
std::optional<size_t> FindLastWorkerStart(const std::vector<ErrorLogRow>& rows);

// Whole seconds from the local time the stamp names to now; 0 when the stamp lies in the future;
// unset when the stamp is not a valid "YYYY-MM-DD hh:mm:ss". At most INT32_MAX.
std::optional<int32_t> SecondsSinceStamp(std::string_view stamp, std::time_t now);

}  // namespace kovra::manager
