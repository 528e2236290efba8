// One error.log line per subject (a back end's address, say) and interval for a failure that repeats
// with every request, so that the log names it without filling up; the next line tells how many were
// left out. A log may allow a few lines per interval (a back end's error output). Entry point:
// RepeatedFailureLog.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins {

// Seconds of a steady clock: a wall clock set back must not silence a log.
int64_t SteadySeconds();

// " (N more since the last report)" for a line that follows N lines left out; empty for 0.
std::string LeftOutNote(uint64_t suppressed);

class RepeatedFailureLog {
 public:
  explicit RepeatedFailureLog(int64_t interval_seconds, uint64_t lines_per_interval = 1)
      : interval_(interval_seconds), lines_per_interval_(lines_per_interval) {}
  RepeatedFailureLog(const RepeatedFailureLog&) = delete;
  RepeatedFailureLog& operator=(const RepeatedFailureLog&) = delete;

  // True for the first lines_per_interval failures of subject in an interval (which starts with the
  // first failure after the last interval ended); suppressed then holds how many of its failures were
  // refused since its last line. Thread-safe.
  bool Allow(std::string_view subject, int64_t now_seconds, uint64_t& suppressed);

  // Logs line through support code 1 when Allow (with SteadySeconds) says so, followed by
  // LeftOutNote when lines were left out.
  void Write(std::string_view subject, const std::string& line, HostSupportFunctionProc server_support,
             uintptr_t server, uintptr_t conn_id);

 private:
  struct Subject {
    int64_t interval_end;
    uint64_t allowed;  // lines in the interval
    uint64_t suppressed;
  };
  // Subjects come from the sites' settings, so they are few; the bound only keeps a stream of
  // changing settings from growing the table.
  static constexpr size_t kMaxSubjects = 256;

  const int64_t interval_;
  const uint64_t lines_per_interval_;
  std::mutex mutex_;  // only failures take it, and only for a look-up
  std::map<std::string, Subject, std::less<>> subjects_;
};

}  // namespace kovra::plugins
