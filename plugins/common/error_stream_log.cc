#include "plugins/common/error_stream_log.h"

#include <utility>

#include "plugins/common/plugin_glue.h"

namespace kovra::plugins {
namespace {

// The length of a cut text without the UTF-8 character that the cut split, if any.
size_t WholeCharacters(std::string_view text) {
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // inside a character
    const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

// The host ends a message at NUL; other control bytes would garble the log's reader. Both become "?".
void AppendPrintable(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '?' : c);
}

}  // namespace

RepeatedFailureLog& ErrorStreamThrottle() {
  static auto* throttle = new RepeatedFailureLog(1, kErrorLinesPerSecond);
  return *throttle;
}

ErrorStreamLog::ErrorStreamLog(std::string back_end, std::string prefix, HostSupportFunctionProc server_support,
                               uintptr_t server, uintptr_t conn_id, RepeatedFailureLog& throttle)
    : back_end_(std::move(back_end)),
      prefix_(std::move(prefix)),
      server_support_(server_support),
      server_(server),
      conn_id_(conn_id),
      throttle_(throttle) {}

void ErrorStreamLog::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find_first_of("\r\n");
    const std::string_view piece = bytes.substr(0, end);
    if (!skipping_) {
      const size_t room = kErrorLineLimit - line_.size();
      line_.append(piece.substr(0, room));
      if (piece.size() > room) {
        Emit(true);
        skipping_ = true;
      }
    }
    if (end == std::string_view::npos) return;
    if (!skipping_) Emit(false);
    skipping_ = false;
    bytes.remove_prefix(end + 1);
  }
}

void ErrorStreamLog::Finish() {
  if (!skipping_) Emit(false);
  skipping_ = false;
}

void ErrorStreamLog::Emit(bool cut) {
  // line_ keeps its buffer: a stream of many lines, most of them left out, allocates nothing for them.
  const std::string_view text = line_;
  uint64_t suppressed = 0;
  if (!text.empty() && throttle_.Allow(back_end_, SteadySeconds(), suppressed)) {
    std::string message;
    message.reserve(prefix_.size() + text.size() + 64);
    AppendPrintable(message, prefix_);
    AppendPrintable(message, text.substr(0, cut ? WholeCharacters(text) : text.size()));
    if (cut) message += kCutMark;
    message += LeftOutNote(suppressed);
    LogMessage(server_support_, server_, conn_id_, message);
  }
  line_.clear();
}

}  // namespace kovra::plugins
