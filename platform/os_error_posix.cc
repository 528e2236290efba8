#include "platform/os_error.h"

#include <string.h>

#include "platform/text_rules.h"

namespace kovra::platform {
namespace {

constexpr size_t kMaxTextLength = 259;
constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

std::string OsErrorText(int error_number) {
  // Only numbers that have a description get a text; strerror_r would invent "Unknown error N".
  if (strerrordesc_np(error_number) == nullptr) return "";
  char buffer[512];
  // The GNU strerror_r returns the text, in buffer or in static storage.
  std::string text = strerror_r(error_number, buffer, sizeof(buffer));
  text = CutUtf8Text(text, kMaxTextLength - kLineEnd.size());
  text.append(kLineEnd);
  return text;
}

}  // namespace kovra::platform
