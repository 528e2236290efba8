/*
 * Implements the shared text rules over UTF-8 bytes. The three number readers share their parts:
 * ReadSettingNumber and ReadFormNumber both end in ReadSaturatedDigits, while ReadSiteNumber16 and
 * ReadFormNumber first pass the text through FullWidthToAscii and SkipBlanksAndSign. Case folding,
 * search and escaping work byte by byte and touch ASCII bytes only, so the bytes of multi-byte
 * characters pass through unchanged.
 */
#include "platform/text_rules.h"

#include <limits>

namespace kovra::platform {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char FoldAsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char FoldAsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads decimal digits from text[pos] on and applies the sign, saturating at the int32 limits.
int32_t ReadSaturatedDigits(std::string_view text, size_t pos, bool negative) {
  // The magnitude of INT32_MIN is one more than INT32_MAX.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : static_cast<int64_t>(std::numeric_limits<int32_t>::max());
  // magnitude stops at limit, so magnitude * 10 + 9 stays below about 2.2e10 and int64_t never
  // overflows however many digits follow.
  int64_t magnitude = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    magnitude = magnitude * 10 + (text[pos] - '0');
    // "2147483648" reaches 2147483648 at its tenth digit, which is capped to 2147483647 when
    // positive; when negative the limit is 2147483648, so "-2147483648" comes out exactly as
    // INT32_MIN.
    if (magnitude >= limit) {
      magnitude = limit;
      break;
    }
  }
  // Negating a magnitude of at most 2147483648 always fits int32_t.
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// Blanks, then one optional "+" or "-": the common head of the full-width aware readers.
// Returns the position of the first digit candidate.
size_t SkipBlanksAndSign(std::string_view text, bool& negative) {
  // Only " " counts as a blank here, not a tab, and only one sign is taken.
  size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  return pos;
}

}  // namespace

// Each separator ends a piece; the loop only ends after a separator when it was the last byte,
// which is how "a,b," drops its empty last piece while "a,b,," keeps one.
std::vector<std::string> SplitList(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The text was empty or ended with the separator: the empty last piece does not count.
  return pieces;
}

// ReadSettingNumber takes no "+", so "+5" finds no digit at pos and gives 0.
int32_t ReadSettingNumber(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  bool negative = false;
  // Every "-" in a row is skipped with one sign, so "---7x" reads -7.
  if (pos < text.size() && text[pos] == '-') {
    negative = true;
    while (pos < text.size() && text[pos] == '-') ++pos;
  }
  return ReadSaturatedDigits(text, pos, negative);
}

std::string FullWidthToAscii(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const auto byte = [&](size_t offset) { return static_cast<unsigned char>(text[pos + offset]); };
    // The three-byte patterns are only tried when three bytes remain; a cut sequence at the end
    // falls through and is copied byte by byte.
    if (pos + 2 < text.size()) {
      // U+FF0B, U+FF0D, U+FF10..U+FF19 are EF BC 8B / 8D / 90..99; U+3000 is E3 80 80.
      if (byte(0) == 0xEF && byte(1) == 0xBC) {
        // 0x90 to 0x99 map in order to '0' to '9'.
        const unsigned char last = byte(2);
        if (last >= 0x90 && last <= 0x99) {
          result.push_back(static_cast<char>('0' + (last - 0x90)));
          pos += 3;
          continue;
        }
        if (last == 0x8B || last == 0x8D) {
          result.push_back(last == 0x8B ? '+' : '-');
          pos += 3;
          continue;
        }
      } else if (byte(0) == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) {
        result.push_back(' ');
        pos += 3;
        continue;
      }
    }
    // Any byte not in a matched pattern is copied unchanged, including a lead byte whose tail did
    // not match.
    result.push_back(text[pos]);
    ++pos;
  }
  return result;
}

int16_t ReadSiteNumber16(std::string_view text) {
  const std::string ascii = FullWidthToAscii(text);
  bool negative = false;
  // FullWidthToAscii has turned U+3000 into " ", so SkipBlanksAndSign skips it as well.
  size_t pos = SkipBlanksAndSign(ascii, negative);
  // Unsigned arithmetic wraps, so the result is the whole number modulo 2^16, however long it is.
  uint16_t value = 0;
  // Digits wrap modulo 2^16 as they are read: "70000" leaves 4464.
  for (; pos < ascii.size() && IsDigit(ascii[pos]); ++pos) {
    value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(ascii[pos] - '0'));
  }
  // Negation is also done modulo 2^16: "-70000" gives 65536 - 4464 = 61072, which the cast below
  // reads as -4464.
  if (negative) value = static_cast<uint16_t>(0u - value);
  return static_cast<int16_t>(value);
}

int32_t ReadFormNumber(std::string_view text) {
  const std::string ascii = FullWidthToAscii(text);
  bool negative = false;
  const size_t pos = SkipBlanksAndSign(ascii, negative);
  return ReadSaturatedDigits(ascii, pos, negative);
}

std::string AsciiUpper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = FoldAsciiUpper(c);
  return result;
}

std::string AsciiLower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = FoldAsciiLower(c);
  return result;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAsciiLower(a[i]) != FoldAsciiLower(b[i])) return false;
  }
  return true;
}

size_t FindIgnoreAsciiCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    // Starts at continuation bytes are skipped, so a match always begins at an ASCII byte or a
    // lead byte.
    if (IsUtf8Continuation(haystack[start])) continue;
    if (EqualsIgnoreAsciiCase(haystack.substr(start, needle.size()), needle)) return start;
  }
  return std::string_view::npos;
}

std::string_view TrimBlanksAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return 0;
  int count = 0;
  // The search resumes at at + to.size(), just after the inserted text: "aaa" with "aa" to "b"
  // becomes "ba", and the next search from 1 finds nothing.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

std::string CutUtf8Text(std::string_view text, size_t max_bytes) {
  // Beyond this point max_bytes < text.size(), so text[end] below is in range.
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = max_bytes;
  while (end > 0 && IsUtf8Continuation(text[end])) --end;
  return std::string(text.substr(0, end));
}

std::string HexTextEven(uint32_t number) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string reversed;
  // do-while writes one digit even for zero.
  do {
    reversed.push_back(kDigits[number & 0xF]);
    number >>= 4;
  } while (number != 0);
  // The digits are collected from the lowest one up, so the pad '0' pushed last becomes the first
  // after reversing: 0x123 collects "321", pads to "3210" and returns "0123".
  if (reversed.size() % 2 != 0) reversed.push_back('0');
  return std::string(reversed.rbegin(), reversed.rend());
}

std::string HtmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // Bytes of multi-byte characters are all 0x80 or above, so none of them matches a case and each
  // is copied as it is.
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace kovra::platform
