/*
 * Turns the error log into rows for the log view. ReadErrorLogTail reads the file or its last
 * part; ParseErrorLog splits it at CR LF and hands each line to TranslateErrorLogLine, which cuts
 * fields at fixed byte offsets, renames the source tag and translates known server lines.
 * ParseErrorLog also keeps the process id from the last core line that gives one.
 * FindLastWorkerStart and SecondsSinceStamp find the worker's start row and how long ago it was,
 * and EmptyErrorLog truncates the file in place.
 */
#include "manager/core/error_log_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "manager/core/error_log_known_lines.h"
#include "manager/core/error_log_phrases.h"
#include "manager/core/file_text.h"
#include "platform/text_rules.h"
#include "platform/unique_fd.h"

namespace kovra::manager {
namespace {

// The stamp and the " - - " after it take 24 bytes; a shorter line gives no row.
constexpr size_t kShortestLine = 24;

// Fixed places of an ErrorLogLine (0-based byte offsets).
constexpr size_t kStampLength = 19;
// The time skips the year and its dash: offset 5 is the month, and 14 bytes reach the seconds.
constexpr size_t kTimeStart = 5, kTimeLength = 14;
// "[" sits at 24, the six tag bytes follow, then "]" at 31 and a blank at 32, so the text starts
// at 33.
constexpr size_t kSourceStart = 25, kSourceLength = 6;
constexpr size_t kTextStart = 33;

constexpr std::string_view kPluginSource = "插件系统";
constexpr std::string_view kCoreSource = "核心进程";
constexpr std::string_view kPidMark = "PID: ";

struct SourceName {
  std::string_view tag;
  std::string_view shown;
};
// Each tag is six bytes, so " Core " keeps its padding blanks; a tag not listed stays as read.
constexpr SourceName kSourceNames[] = {
    {"Vhosts", "虚拟主机"},
    {" Core ", "核心进程"},
    {"Worker", "工作进程"},
    {"Plugin", kPluginSource},
};

// A row counts as an error when its text, in Chinese, holds any of these words.
constexpr std::string_view kErrorWords[] = {"崩溃", "无法", "错误", "无效"};

// A start past the end gives an empty field and substr clamps the length, so a line of 24 to 32
// bytes still gives a row.
std::string_view Field(std::string_view line, size_t start, size_t length = std::string_view::npos) {
  if (start >= line.size()) return {};
  return line.substr(start, length);
}

std::string TranslatePhrases(std::string text) {
  for (const auto& [english, chinese] : kErrorLogPhrases) platform::ReplaceAll(text, english, chinese);
  return text;
}

bool ContainsErrorWord(std::string_view text) {
  for (std::string_view word : kErrorWords) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The last "PID: " decides; a number of 0 or less gives nothing.
std::optional<int32_t> PidInText(std::string_view text) {
  const size_t mark = text.rfind(kPidMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const int32_t pid = platform::ReadFormNumber(text.substr(mark + kPidMark.size()));
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Callers check the stamp's length first, so the indexes stay inside it.
std::optional<int> ReadDigits(std::string_view stamp, size_t start, size_t count) {
  int value = 0;
  for (size_t i = start; i < start + count; ++i) {
    if (stamp[i] < '0' || stamp[i] > '9') return std::nullopt;
    value = value * 10 + (stamp[i] - '0');
  }
  return value;
}

}  // namespace

std::string ReadErrorLogTail(const std::string& path, size_t max_bytes) {
  // Never through a link, and a FIFO put in its place does not block the reading.
  const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return {};
  std::string bytes;
  struct stat info;
  // Only a regular, non-empty file is read; anything else that opened still gives empty bytes.
  if (fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const size_t size = static_cast<size_t>(info.st_size);
    const size_t wanted = size > max_bytes ? max_bytes : size;
    bytes.resize(wanted);
    size_t got = 0;
    // Reading starts at size - wanted: a 3 MiB file under the 1 MiB limit is read from offset 2
    // MiB.
    off_t offset = static_cast<off_t>(size - wanted);
    while (got < wanted) {
      const ssize_t n = pread(fd.get(), bytes.data() + got, wanted - got, offset + static_cast<off_t>(got));
      // An interrupted read is retried at the same place.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the file was cut short meanwhile
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    // Only when reading began mid-file are the bytes up to and including the first CR LF dropped;
    // with no CR LF at all nothing is kept.
    if (size > max_bytes) {
      const size_t line_end = bytes.find("\r\n");
      bytes.erase(0, line_end == std::string::npos ? bytes.size() : line_end + 2);
    }
  }
  return bytes;
}

platform::Status EmptyErrorLog(const std::string& path) {
  // The program runs as root: a link or anything but a regular file in the log's place is left alone.
  const platform::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd.valid()) return platform::Status::FromErrno("open " + path);
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return platform::Status::FromErrno("stat " + path);
  // The type is checked after opening, so a FIFO or device in the log's place is refused with
  // EINVAL and never cut.
  if (!S_ISREG(info.st_mode)) return platform::Status::Failed(EINVAL, "open " + path);
  if (ftruncate(fd.get(), 0) != 0) return platform::Status::FromErrno("truncate " + path);
  return platform::Status();
}

std::optional<ErrorLogRow> TranslateErrorLogLine(std::string_view line) {
  if (line.size() < kShortestLine) return std::nullopt;
  ErrorLogRow row;
  row.stamp = TextFromFileBytes(Field(line, 0, kStampLength));
  row.time = TextFromFileBytes(Field(line, kTimeStart, kTimeLength));
  row.source = TextFromFileBytes(Field(line, kSourceStart, kSourceLength));
  // Plug-in rows are recognised afterwards by their shown name, so the renaming must come first.
  for (const SourceName& name : kSourceNames) platform::ReplaceAll(row.source, name.tag, name.shown);
  row.text = TextFromFileBytes(Field(line, kTextStart));
  // Plug-in text is never translated, and its error check reads the words as the plug-in wrote
  // them.
  if (row.source == kPluginSource) {
    row.is_error = ContainsErrorWord(row.text);
    return row;
  }
  // The picture follows the server's words whether or not the line is shown translated.
  row.is_error = ContainsErrorWord(TranslatePhrases(row.text));
  // Only a line fitting a whole known form is replaced; is_error was already set from the
  // phrase-translated copy.
  if (std::optional<std::string> known = TranslateKnownLine(row.text)) row.text = std::move(*known);
  return row;
}

ErrorLogContents ParseErrorLog(std::string_view bytes) {
  ErrorLogContents contents;
  while (!bytes.empty()) {
    const size_t end = bytes.find("\r\n");
    const std::string_view line = bytes.substr(0, end);
    // The last line needs no CR LF, and a lone LF stays inside its line.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 2);
    std::optional<ErrorLogRow> row = TranslateErrorLogLine(line);
    if (!row) continue;
    // Only the core names the worker's process; other lines may quote any number after "PID: ".
    if (row->source == kCoreSource) {
      // Later lines overwrite earlier ones, so the last core line with a PID wins.
      if (std::optional<int32_t> pid = PidInText(row->text)) contents.worker_pid = pid;
    }
    contents.rows.push_back(std::move(*row));
  }
  return contents;
}

std::optional<size_t> FindLastWorkerStart(const std::vector<ErrorLogRow>& rows) {
  // Counts down with i-- > 0 so the unsigned index never wraps; an empty list gives unset.
  for (size_t i = rows.size(); i-- > 0;) {
    if (rows[i].text.starts_with(kWorkerStartedText)) return i;
  }
  return std::nullopt;
}

std::optional<int32_t> SecondsSinceStamp(std::string_view stamp, std::time_t now) {
  // The separators' places are checked first, then each digit run. Ranges are loose (day up to 31
  // in any month, second up to 60), and mktime normalises what remains.
  if (stamp.size() != kStampLength || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != ' ' ||
      stamp[13] != ':' || stamp[16] != ':') {
    return std::nullopt;
  }
  const auto year = ReadDigits(stamp, 0, 4), month = ReadDigits(stamp, 5, 2), day = ReadDigits(stamp, 8, 2);
  const auto hour = ReadDigits(stamp, 11, 2), minute = ReadDigits(stamp, 14, 2), second = ReadDigits(stamp, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = *year - 1900;
  local.tm_mon = *month - 1;
  local.tm_mday = *day;
  local.tm_hour = *hour;
  local.tm_min = *minute;
  local.tm_sec = *second;
  // -1 lets mktime decide whether summer time applies at that local time.
  local.tm_isdst = -1;
  const std::time_t started = std::mktime(&local);
  if (started == static_cast<std::time_t>(-1)) return std::nullopt;
  // A stamp in the future, as after the clock was set back, gives 0.
  if (now <= started) return 0;
  const std::time_t elapsed = now - started;
  // Stamps older than INT32_MAX seconds are clamped to that value.
  return elapsed > INT32_MAX ? INT32_MAX : static_cast<int32_t>(elapsed);
}

}  // namespace kovra::manager
