#include "platform/os_error.h"

#include <string.h>

namespace kovra::platform {
namespace {

constexpr size_t kMaxTextLength = 259;
constexpr std::string_view kLineEnd = "\r\n";

// Longest prefix of text within max_bytes that does not end inside a UTF-8 character.
size_t Utf8SafeCut(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string OsErrorText(int error_number) {
  // Only numbers that have a description get a text; strerror_r would invent "Unknown error N".
  if (strerrordesc_np(error_number) == nullptr) return "";
  char buffer[512];
  // The GNU strerror_r returns the text, in buffer or in static storage.
  std::string text = strerror_r(error_number, buffer, sizeof(buffer));
  text.resize(Utf8SafeCut(text, kMaxTextLength - kLineEnd.size()));
  text.append(kLineEnd);
  return text;
}

}  // namespace kovra::platform
