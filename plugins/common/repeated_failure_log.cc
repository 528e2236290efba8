/*
 * Rate-limits log lines for each subject. A mutex-guarded map keeps, for each subject, the end of
 * its current interval, the lines allowed within it and the lines dropped since the last one
 * written. Write adds that dropped count to the next line it lets through.
 */
#include "plugins/common/repeated_failure_log.h"

#include <chrono>

#include "plugins/common/plugin_glue.h"

namespace kovra::plugins {

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string LeftOutNote(uint64_t suppressed) {
  return suppressed == 0 ? std::string() : " (" + std::to_string(suppressed) + " more since the last report)";
}

bool RepeatedFailureLog::Allow(std::string_view subject, int64_t now_seconds, uint64_t& suppressed) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = subjects_.find(subject);
  if (found == subjects_.end()) {
    if (subjects_.size() >= kMaxSubjects) {
      // Subjects whose interval has passed start afresh at their next failure; only their count of
      // lines left out is lost.
      std::erase_if(subjects_, [now_seconds](const auto& entry) { return entry.second.interval_end <= now_seconds; });
      // If every stored subject is still inside its interval, the whole map is cleared so that it
      // stays bounded.
      if (subjects_.size() >= kMaxSubjects) subjects_.clear();
    }
    subjects_.emplace(std::string(subject), Subject{now_seconds + interval_, 1, 0});
    suppressed = 0;
    return true;
  }
  Subject& entry = found->second;
  if (now_seconds >= entry.interval_end) {
    entry.interval_end = now_seconds + interval_;
    entry.allowed = 0;
  }
  // With two lines per interval, a subject's third and fourth failures before interval_end are
  // counted and dropped; the first line after the interval ends carries " (2 more since the last
  // report)".
  if (entry.allowed >= lines_per_interval_) {
    ++entry.suppressed;
    return false;
  }
  ++entry.allowed;
  suppressed = entry.suppressed;
  entry.suppressed = 0;
  return true;
}

void RepeatedFailureLog::Write(std::string_view subject, const std::string& line,
                               HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id) {
  uint64_t suppressed = 0;
  if (!Allow(subject, SteadySeconds(), suppressed)) return;
  LogMessage(server_support, server, conn_id, line + LeftOutNote(suppressed));
}

}  // namespace kovra::plugins
