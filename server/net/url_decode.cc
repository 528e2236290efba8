/*
 * Decodes URL text: "+" becomes a space, "%" with two hex digits becomes the byte they spell, and
 * anything else is copied unchanged, including a broken escape such as "%4" or "%zz".
 */
#include "server/net/http_server.h"

namespace kovra::net {
namespace {

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::string UrlDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      decoded.push_back(' ');
      continue;
    }
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // For "%2F": 2 * 16 + 15 = 47, and i then skips both digits.
      decoded.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
      continue;
    }
    decoded.push_back(c);
  }
  return decoded;
}

}  // namespace kovra::net
