// Rules shared by the mapping and certificate editors for texts that go into INI files and their
// list values: what the file format can hold, and how a list value is rebuilt after a removal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra::manager {

// True when text holds a CR, LF or NUL byte: no INI line can carry it.
bool HoldsLineBreak(std::string_view text);

// True when text cannot be a profile key name: it holds "=" or a line break, or it starts with ";"
// or "[" (the line would read back as a remark or a section).
bool IsUnwritableKeyName(std::string_view text);

// Joins the pieces of a list value with ",", the way the editors rebuild one: while the joined text is
// still empty, the next piece replaces it (so leading empty pieces fall away); every later piece is
// appended with a "," in front.
std::string JoinListPieces(const std::vector<std::string>& pieces);

// The list value with entry added at its end: the entry alone when the value is empty.
std::string AppendListEntry(std::string_view value, std::string_view entry);

}  // namespace kovra::manager
