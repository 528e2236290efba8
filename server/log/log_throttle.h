// One log line per interval for a failure that repeats with every request (a full disk, a missing
// folder), so that the log tells of it without filling up itself. Entry point: LogThrottle.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kovra {

inline constexpr int64_t kRepeatedFailureLogSeconds = 60;

class LogThrottle {
 public:
  explicit LogThrottle(int64_t interval_seconds = kRepeatedFailureLogSeconds) : interval_(interval_seconds) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // True for the first call and then for the first call of each later interval; suppressed then
  // holds how many calls were refused since the last true. Thread-safe, without a lock.
  bool Allow(int64_t now_seconds, uint64_t& suppressed);

  // Writes line to error.log when Allow (with the current time) says so, followed by the number of
  // the same failures left unlogged since the line before.
  void WriteErrorLog(const std::string& line);

 private:
  const int64_t interval_;
  std::atomic<int64_t> next_allowed_{INT64_MIN};
  std::atomic<uint64_t> suppressed_{0};
};

}  // namespace kovra
