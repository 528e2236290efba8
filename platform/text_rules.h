// Small text rules shared by every program and plug-in: list values, number readers, case-insensitive
// search, replacing, cutting, hexadecimal and HTML texts.
// Texts are UTF-8; a multi-byte character is never split (no continuation byte is ASCII).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform {

// The list rule of INI values: split at every separator (an ASCII character); pieces are not trimmed; an empty piece
// inside the list counts; an empty last piece is dropped; an empty text gives no pieces.
std::vector<std::string> SplitList(std::string_view text, char separator = ',');

// The server's number: skip leading blanks and tabs, an optional "-" (further "-" right after it are
// skipped too), then decimal digits up to the first other character; no digits give 0. Values
// outside the signed 32-bit range saturate.
int32_t ReadSettingNumber(std::string_view text);

// Full-width forms (U+FF10..U+FF19 digits, U+FF0B plus, U+FF0D minus, U+3000 blank) turned into
// their ASCII forms; every other byte unchanged.
std::string FullWidthToAscii(std::string_view text);

// The site file's 16-bit number: full-width forms first turned into ASCII, then leading blanks
// (" ", so U+3000 too; not tabs) skipped, an optional "+" or "-" and decimal digits read (no digits
// give 0), the result cut to 16 bits: the whole number modulo 2^16, so "65535" read as uint16_t is
// port 65535 and "70000" gives 4464.
int16_t ReadSiteNumber16(std::string_view text);

// The administration program's number: full-width digits, signs and blanks count as ASCII, leading
// blanks (" ", not tabs) skipped, an optional "+" or "-" and the digits up to the first other
// character; no digits give 0.
// Values outside the signed 32-bit range saturate.
int32_t ReadFormNumber(std::string_view text);

// ASCII-only case folding and comparison (other bytes compare exactly).
std::string AsciiUpper(std::string_view text);
std::string AsciiLower(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Position of the first occurrence of needle in haystack, ASCII letters compared without case;
// std::string_view::npos when absent. A match never starts inside a multi-byte character.
size_t FindIgnoreAsciiCase(std::string_view haystack, std::string_view needle);

// text without the blanks and tabs at either end.
std::string_view TrimBlanksAndTabs(std::string_view text);

// Replaces every occurrence of from in text, scanning on after each inserted to (an inserted to is
// never searched again); returns how many were replaced. An empty from replaces nothing.
int ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// True for a byte that continues a UTF-8 character (10xxxxxx), never for one that starts one.
inline bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// text cut to at most max_bytes, backing off so that no UTF-8 character is split.
std::string CutUtf8Text(std::string_view text, size_t max_bytes);

// Upper-case hexadecimal digits of number without leading zeros ("0" for zero), with one "0" put in
// front when their count is odd: 1 -> "01", 0 -> "00", 0x123 -> "0123". Chunk sizes and exit codes.
std::string HexTextEven(uint32_t number);

// Calls visit(line) for each line of a head: lines end at CR LF, the last one at the end of text
// (an empty last line is no line); empty lines before it are visited. No copies are made.
template <typename Visit>
void ForEachCrLfLine(std::string_view text, Visit&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    visit(text.substr(start, end - start));
    start = end + 2;
  }
}

// Calls visit(line) for each non-empty run of text between CR and LF characters, so that text from
// outside can never forge a log line of its own. No copies are made.
template <typename Visit>
void ForEachLogLine(std::string_view text, Visit&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) visit(text.substr(start, end - start));
    start = end + 1;
  }
}

// text safe to put into HTML as text or inside a quoted attribute value: "&", "<", ">", the double
// and the single quote become character references; every other byte is kept.
std::string HtmlEscape(std::string_view text);

}  // namespace kovra::platform
