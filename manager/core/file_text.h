// Bytes the program reads from its own files, from error.log and from the update server, turned into
// the UTF-8 text its windows show, and back. The program writes UTF-8, but files written by older
// tools hold the legacy Chinese code page (GBK); such values are shown as what they say, never as
// replacement characters, and a value the operator leaves alone is written back byte for byte. The
// same code page caps the tray's tips, so the length of a text in it is measured here too.
// Free of shared state; any thread may call these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::manager {

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::string_view bytes);

// bytes as UTF-8 text: valid UTF-8 as it stands, anything else decoded as GBK; a byte that begins
// no GBK character either shows as U+FFFD.
std::string TextFromFileBytes(std::string_view bytes);

// The bytes to write for a value that was read as original and is now shown as shown (UTF-8): the
// original bytes when the shown text is still what they read as, else the shown text.
std::string BytesToWrite(std::string_view shown, std::string_view original);

// The bytes text (UTF-8) takes in GBK: one for ASCII, two for a Chinese character or a full-width
// sign. A character GBK lacks, or a byte that is not UTF-8, counts as the one "?" a conversion
// writes for it.
size_t GbkLength(std::string_view text);

}  // namespace kovra::manager
