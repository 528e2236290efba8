// The server's own error-log lines that the log view knows, and their translation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::manager {

// The text of a line (after its "[Source] " tag) in Chinese when it is one of the server's lines the
// phrases were made for: the fixed words translated with the phrase table, the values the server put
// in (numbers, file names, the system's reason) as written. Unset for any other line, which is best
// shown as the server wrote it: words translated inside a sentence nobody translated read worse
// than the sentence.
std::optional<std::string> TranslateKnownLine(std::string_view text);

}  // namespace kovra::manager
