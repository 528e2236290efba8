#include "plugins/common/repeated_failure_log.h"

#include <chrono>

#include "plugins/common/plugin_glue.h"

namespace kovra::plugins {

bool RepeatedFailureLog::Allow(std::string_view subject, int64_t now_seconds, uint64_t& suppressed) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = subjects_.find(subject);
  if (found == subjects_.end()) {
    if (subjects_.size() >= kMaxSubjects) {
      // Subjects whose interval has passed start afresh at their next failure; only their count of
      // lines left out is lost.
      std::erase_if(subjects_, [now_seconds](const auto& entry) { return entry.second.next_allowed <= now_seconds; });
      if (subjects_.size() >= kMaxSubjects) subjects_.clear();
    }
    subjects_.emplace(std::string(subject), Subject{now_seconds + interval_, 0});
    suppressed = 0;
    return true;
  }
  Subject& entry = found->second;
  if (now_seconds < entry.next_allowed) {
    ++entry.suppressed;
    return false;
  }
  entry.next_allowed = now_seconds + interval_;
  suppressed = entry.suppressed;
  entry.suppressed = 0;
  return true;
}

void RepeatedFailureLog::Write(std::string_view subject, const std::string& line,
                               HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id) {
  // A steady clock: a wall clock set back must not silence the log.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch());
  uint64_t suppressed = 0;
  if (!Allow(subject, static_cast<int64_t>(now.count()), suppressed)) return;
  if (suppressed == 0) {
    LogMessage(server_support, server, conn_id, line);
  } else {
    LogMessage(server_support, server, conn_id,
               line + " (" + std::to_string(suppressed) + " more since the last report)");
  }
}

}  // namespace kovra::plugins
