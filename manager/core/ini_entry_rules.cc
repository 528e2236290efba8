/*
 * Text checks and list-value builders shared by the INI editors; none of them reads or writes a
 * file.
 */
#include "manager/core/ini_entry_rules.h"

namespace kovra::manager {

bool HoldsLineBreak(std::string_view text) {
  // The length 3 keeps the NUL in the set; a plain literal would end the view before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsUnwritableKeyName(std::string_view text) {
  if (HoldsLineBreak(text) || text.find('=') != std::string_view::npos) return true;
  // Empty text passes this check; callers reject empty names themselves.
  return !text.empty() && (text.front() == ';' || text.front() == '[');
}

std::string JoinListPieces(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const std::string& piece : pieces) {
    // Example: {"", "a", "", "b"} joins to "a,,b".
    if (joined.empty()) {
      joined = piece;
    } else {
      joined.append(",").append(piece);
    }
  }
  return joined;
}

std::string AppendListEntry(std::string_view value, std::string_view entry) {
  if (value.empty()) return std::string(entry);
  std::string joined(value);
  joined.append(",").append(entry);
  return joined;
}

}  // namespace kovra::manager
