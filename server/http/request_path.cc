#include "server/http/request_path.h"

#include "platform/url_path.h"
#include "server/http/ansi_text.h"

namespace kovra {

std::string UrlDecodePath(std::string_view text) {
  std::string decoded = platform::PercentDecode(text);
  if (const size_t zero = decoded.find('\0'); zero != std::string::npos) decoded.resize(zero);
  return Utf8ToAnsi(decoded);
}

}  // namespace kovra
