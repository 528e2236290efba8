// One error.log line per subject (a back end's address, say) and interval for a failure that repeats
// with every request, so that the log names it without filling up; the next line tells how many were
// left out. Entry point: RepeatedFailureLog.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins {

class RepeatedFailureLog {
 public:
  explicit RepeatedFailureLog(int64_t interval_seconds) : interval_(interval_seconds) {}
  RepeatedFailureLog(const RepeatedFailureLog&) = delete;
  RepeatedFailureLog& operator=(const RepeatedFailureLog&) = delete;

  // True for the first failure of subject and then for its first one of each later interval;
  // suppressed then holds how many of its failures were refused since its last line. Thread-safe.
  bool Allow(std::string_view subject, int64_t now_seconds, uint64_t& suppressed);

  // Logs line through support code 1 when Allow (with a steady clock) says so, followed by
  // " (N more since the last report)" when lines were left out.
  void Write(std::string_view subject, const std::string& line, HostSupportFunctionProc server_support,
             uintptr_t server, uintptr_t conn_id);

 private:
  struct Subject {
    int64_t next_allowed;
    uint64_t suppressed;
  };
  // Subjects come from the sites' settings, so they are few; the bound only keeps a stream of
  // changing settings from growing the table.
  static constexpr size_t kMaxSubjects = 256;

  const int64_t interval_;
  std::mutex mutex_;  // only failures take it, and only for a look-up
  std::map<std::string, Subject, std::less<>> subjects_;
};

}  // namespace kovra::plugins
