#include "server/http/request_path.h"

#include <algorithm>

#include "platform/url_path.h"
#include "server/http/ansi_text.h"

namespace kovra {

std::optional<std::string> UrlDecodePath(std::string_view text) {
  // Plain ASCII without "%" or zero bytes (most paths) comes out of every step as it went in.
  if (std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte != '%' && byte != 0 && byte < 0x80;
      })) {
    return std::string(text);
  }
  std::string decoded = platform::PercentDecode(text);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return Utf8ToAnsi(decoded);
}

}  // namespace kovra
