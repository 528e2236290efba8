// One log line per interval for a failure that repeats with every request (a full disk, a missing
// folder), so that the log tells of it without filling up itself. Entry point: LogThrottle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// A LogThrottle for each cause of one kind of failure: the step that failed (0 to steps - 1) and the
// system's error number, so that the lines of one cause never hide another's (a folder that takes no
// new file beside a disk that fills up). Error numbers beyond the system's share one throttle.
class LogThrottlesByCause {
 public:
  explicit LogThrottlesByCause(int steps)
      : steps_(steps), throttles_(std::make_unique<LogThrottle[]>(static_cast<size_t>(steps) * kErrorNumbers)) {}

  LogThrottle& For(int step, int error_number) {
    const int slot = error_number > 0 && error_number < kErrorNumbers ? error_number : 0;
    const int row = step >= 0 && step < steps_ ? step : 0;
    return throttles_[static_cast<size_t>(row) * kErrorNumbers + static_cast<size_t>(slot)];
  }

 private:
  static constexpr int kErrorNumbers = 256;  // beyond every error number the system has
  const int steps_;
  const std::unique_ptr<LogThrottle[]> throttles_;
};

}  // namespace kovra
