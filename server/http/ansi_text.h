// The system's "ANSI code page" is UTF-8, so its two conversions reduce to a copy and a check.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// UTF-8 bytes of an ANSI text: the bytes themselves (no terminating zero; empty gives empty).
std::string AnsiToUtf8(std::string_view text);

// ANSI text of UTF-8 bytes: well-formed sequences are kept; every maximal ill-formed subpart
// (stray continuation byte, truncated or overlong sequence, surrogate, code point above U+10FFFF)
// becomes one "?", as an unmappable character does in the conversion it stands for.
std::string Utf8ToAnsi(std::string_view bytes);

}  // namespace kovra
