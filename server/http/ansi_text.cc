/*
 * Both conversions are done without any code-page table. AnsiToUtf8 returns a plain copy.
 * Utf8ToAnsi walks the input once, copying ASCII bytes and well-formed multi-byte sequences and
 * putting a single "?" for each ill-formed subpart, so its output is never longer than its input
 * and the reserve at the start is enough.
 */
#include "server/http/ansi_text.h"

namespace kovra {

std::string AnsiToUtf8(std::string_view text) { return std::string(text); }

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string Utf8ToAnsi(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (which excludes overlong
    // forms, surrogates and values above U+10FFFF).
    size_t length = 0;
    unsigned char second_low = 0x80, second_high = 0xBF;
    // Leads that reach the final else are C0, C1, F5 to FF and bare continuation bytes (80 to BF).
    // Each of them becomes one "?" on its own.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, second_low = 0xA0;
    } else if (lead == 0xED) {
      length = 3, second_high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4, second_low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, second_high = 0x8F;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    // taken counts the bytes consumed. When the second byte is out of range, only the lead is
    // consumed, so the next byte is judged afresh. For example, "E0 80" gives "?" for E0, then "?"
    // for the stray 80.
    size_t taken = 1;
    if (i + 1 < bytes.size()) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (second >= second_low && second <= second_high) {
        taken = 2;
        while (taken < length && i + taken < bytes.size() &&
               IsContinuation(static_cast<unsigned char>(bytes[i + taken]))) {
          ++taken;
        }
      }
    }
    // A sequence cut short is consumed as one unit and becomes one "?". For example, "E2 82" at
    // the end of the input has taken 2 against length 3.
    if (taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out.push_back('?');
    }
    i += taken;
  }
  return out;
}

}  // namespace kovra
