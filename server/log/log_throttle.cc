/*
 * Lets one error-log line through per interval across all threads and counts the lines it holds
 * back. WriteErrorLog then appends that count to the next line it lets through.
 */
#include "server/log/log_throttle.h"

#include <chrono>

#include "server/log/error_log.h"

namespace kovra {

bool LogThrottle::Allow(int64_t now_seconds, uint64_t& suppressed) {
  int64_t next = next_allowed_.load(std::memory_order_relaxed);
  while (now_seconds >= next) {
    // A failed compare_exchange_weak reloads next. If another thread already moved next past now,
    // the loop ends and this call counts as suppressed.
    if (next_allowed_.compare_exchange_weak(next, now_seconds + interval_, std::memory_order_relaxed)) {
      suppressed = suppressed_.exchange(0, std::memory_order_relaxed);
      return true;
    }
  }
  suppressed_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void LogThrottle::WriteErrorLog(const std::string& line) {
  uint64_t suppressed = 0;
  // A steady clock: a wall clock set back must not silence the log.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch());
  if (!Allow(static_cast<int64_t>(now.count()), suppressed)) return;
  if (suppressed == 0) {
    kovra::WriteErrorLog(line);
  } else {
    kovra::WriteErrorLog(line + " (" + std::to_string(suppressed) + " more since the last report)");
  }
}

}  // namespace kovra
