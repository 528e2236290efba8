#include "server/log/error_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/append_only_file.h"
#include "platform/file_contents.h"
#include "server/files/file_object.h"
#include "server/log/log_throttle.h"

namespace kovra {
namespace {

// Writers share the lock (each line is one append write); opening and closing take it alone, so a
// writer never uses a descriptor number that was closed and handed out again. Both are never
// destroyed: threads may still log while the process runs its exit handlers.
std::shared_mutex& ErrorLogLock() {
  static auto* lock = new std::shared_mutex;
  return *lock;
}

FileObject& ErrorLogFile() {
  static auto* file = new FileObject;
  return *file;
}

}  // namespace

void OpenErrorLog(const std::string& path) {
  std::unique_lock lock(ErrorLogLock());
  // Opened by root: never through a link, and only a regular file of its own.
  platform::StatusOr<platform::UniqueFd> opened = platform::OpenAppendOnlyFile(AT_FDCWD, path);
  if (!opened.ok()) {
    // Without error.log only standard error is left to tell it.
    const std::string line = "Unable to use " + path + " as the error log: " + opened.status().ToString() + "\n";
    platform::IgnoreFailure(platform::WriteAll(STDERR_FILENO, line));
    return;
  }
  ErrorLogFile().Attach(std::move(opened).value());
}

void CloseErrorLog() {
  std::unique_lock lock(ErrorLogLock());
  platform::IgnoreFailure(ErrorLogFile().Close());  // also when it was never opened
}

void WriteErrorLog(std::string_view message) {
  std::shared_lock lock(ErrorLogLock());
  FileObject& log = ErrorLogFile();
  // error.log is where failures are told: one it cannot take has nowhere else to go.
  if (log.IsOpen()) platform::IgnoreFailure(AppendStampedLine(log.GetHandle(), message));
}

std::string FormatLogTimestamp(const std::tm& time) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", time.tm_year + 1900, time.tm_mon + 1,
                time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
  return stamp;
}

namespace {

// Formatted once a second on each thread: localtime_r takes a process-wide lock, and every
// access-log line needs a stamp.
const std::string& CurrentLogTimestamp() {
  thread_local std::time_t formatted_second = -1;
  thread_local std::string formatted;
  std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    std::tm local{};
    ::localtime_r(&now, &local);
    formatted = FormatLogTimestamp(local);
    formatted_second = now;
  }
  return formatted;
}

}  // namespace

std::string FormatLogTimestamp() { return CurrentLogTimestamp(); }

namespace {

// A log that cannot be written (its disk is full) loses lines with every request: error.log says
// so once per interval, and the server goes on.
void ReportLostLines(int fd, int error) {
  static auto* throttle = new LogThrottle;
  char target[512];
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  const std::string path =
      length > 0 ? std::string(target, static_cast<size_t>(length)) : "descriptor " + std::to_string(fd);
  throttle->WriteErrorLog("[Worker] Error writing log file " + path + " (" + std::strerror(error) +
                          "): its lines are lost until it can be written again.");
}

void WriteLines(int fd, std::string_view bytes) {
  if (const platform::Status written = platform::WriteAll(fd, bytes); !written.ok()) {
    ReportLostLines(fd, written.error_number());
  }
}

void AppendLine(std::string& out, std::string_view text) {
  constexpr std::string_view kSeparator = " - - ";
  const std::string& stamp = CurrentLogTimestamp();
  out.reserve(out.size() + stamp.size() + kSeparator.size() + text.size() + 2);
  out.append(stamp).append(kSeparator).append(text).append("\r\n");
}

// Lines gathered on this thread, per descriptor, in the order they came.
struct GatheredLines {
  int fd;
  std::string bytes;
};
constexpr size_t kGatherLimit = 32 * 1024;
thread_local bool gathering = false;
thread_local std::vector<GatheredLines> gathered;

}  // namespace

platform::Status AppendStampedLine(int fd, std::string_view text) {
  std::string line;
  AppendLine(line, text);
  return platform::WriteAll(fd, line);
}

void GatherStampedLinesOnThisThread() { gathering = true; }

void AppendStampedLineGathered(int fd, std::string_view text) {
  if (!gathering) {
    std::string line;
    AppendLine(line, text);
    WriteLines(fd, line);
    return;
  }
  GatheredLines* entry = nullptr;
  for (GatheredLines& candidate : gathered) {
    if (candidate.fd == fd) entry = &candidate;
  }
  if (!entry) entry = &gathered.emplace_back(GatheredLines{fd, {}});
  AppendLine(entry->bytes, text);
  if (entry->bytes.size() >= kGatherLimit) {
    WriteLines(fd, entry->bytes);
    entry->bytes.clear();
  }
}

void WriteGatheredLines() {
  for (GatheredLines& entry : gathered) {
    if (entry.bytes.empty()) continue;
    WriteLines(entry.fd, entry.bytes);
    entry.bytes.clear();
  }
}

}  // namespace kovra
