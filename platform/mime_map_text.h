// The text of Config/MimeTypes.ini, read as a whole (not as an INI file) alike by the worker and by
// the administration program's MIME page. Entry point: ParseMimeMapText.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform {

struct MimeTypePair {
  std::string extension;
  std::string content_type;
};

enum class MimeMapTextKind {
  kNoLines,     // no bytes at all
  kMimeMap,     // line 1 is exactly "[MimeTypes]"
  kNotMimeMap,  // has lines, but line 1 is something else
};

struct MimeMapText {
  MimeMapTextKind kind = MimeMapTextKind::kNoLines;
  std::vector<MimeTypePair> pairs;  // file order, duplicates kept, texts unchanged; empty unless kMimeMap
};

// Lines end at LF or CR LF alike (a file written on either system reads the same, and so does one
// that mixes both); an empty last piece is dropped, so a final line end adds no line. Each line ends
// at its first NUL. Line 1 must be exactly "[MimeTypes]" (capitals as written, no blanks, no
// byte-order mark); every later line that splits at "=" into exactly two pieces (SplitList) is a pair,
// every other line is ignored.
MimeMapText ParseMimeMapText(std::string_view bytes);

}  // namespace kovra::platform
