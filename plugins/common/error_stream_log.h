// A back end's error output (a FastCGI back end's STDERR records, a CGI program's standard error) into
// error.log as it arrives: one "[Plugin] " line for each of its lines (split at CR and at LF, empty
// lines dropped), each led by a prefix that names the back end and the script, its text cut after
// kErrorLineLimit bytes. Each back end has at most kErrorLinesPerSecond lines a second; the next of
// its lines that goes out counts those left out. Only the line not yet ended is held, and never more
// than kErrorLineLimit bytes of it, so the output may be of any size. Entry point: ErrorStreamLog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/common/repeated_failure_log.h"
#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins {

inline constexpr size_t kErrorLineLimit = 2048;
inline constexpr uint64_t kErrorLinesPerSecond = 10;
// What a cut line ends with.
inline constexpr std::string_view kCutMark = " [cut]";

// The throttle of every error stream of the plug-in, by back end. Never destroyed: requests may still
// run at exit.
RepeatedFailureLog& ErrorStreamThrottle();

// The error output of one request. One thread at a time; lines go out through support code 1 with
// the request's words.
class ErrorStreamLog {
 public:
  // back_end: the throttle's subject (an address and port, a program); prefix: what each line starts
  // with ("FastCGI: gateway [127.0.0.1:9000] for [/srv/a.php]: ").
  ErrorStreamLog(std::string back_end, std::string prefix, HostSupportFunctionProc server_support, uintptr_t server,
                 uintptr_t conn_id, RepeatedFailureLog& throttle = ErrorStreamThrottle());
  ErrorStreamLog(const ErrorStreamLog&) = delete;
  ErrorStreamLog& operator=(const ErrorStreamLog&) = delete;

  // The next bytes of the output; each line they end goes out.
  void Append(std::string_view bytes);
  // The output has ended: a last line without a line end goes out too.
  void Finish();

 private:
  void Emit(bool cut);

  const std::string back_end_;
  const std::string prefix_;
  const HostSupportFunctionProc server_support_;
  const uintptr_t server_;
  const uintptr_t conn_id_;
  RepeatedFailureLog& throttle_;
  std::string line_;       // the line not yet ended, at most kErrorLineLimit bytes
  bool skipping_ = false;  // the line has gone out cut: its rest is dropped up to its end
};

}  // namespace kovra::plugins
