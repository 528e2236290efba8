#include "server/net/header_text.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

namespace kovra::net {

bool IsLengthHeader(std::string_view name) {
  return (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) ||
         (name.size() == 17 && strncasecmp(name.data(), "Transfer-Encoding", 17) == 0);
}

bool IsSafeHeaderText(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto has_byte = [](uint64_t word, uint8_t byte) {
    uint64_t x = word ^ (kOnes * byte);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (has_byte(word, '\r') || has_byte(word, '\n')) return false;
  }
  if (i == text.size()) return true;
  // The rest in one more word: the text's last eight bytes (overlapping what was checked), or for a
  // short text two four-byte words, or its bytes one by one.
  uint64_t rest;
  if (text.size() >= 8) {
    std::memcpy(&rest, text.data() + text.size() - 8, 8);
  } else if (text.size() >= 4) {
    uint32_t first, last;
    std::memcpy(&first, text.data(), 4);
    std::memcpy(&last, text.data() + text.size() - 4, 4);
    rest = uint64_t{first} << 32 | last;
  } else {
    rest = 0;  // zero is neither CR nor LF
    for (size_t k = 0; k < text.size(); ++k) rest = rest << 8 | static_cast<unsigned char>(text[k]);
  }
  return !has_byte(rest, '\r') && !has_byte(rest, '\n');
}

}  // namespace kovra::net
