// Text that goes into a response head as it is.
#pragma once

#include <string_view>

namespace kovra::net {

// False when text holds a CR or LF: a header line with one would break the head apart (response
// splitting), so it is left out. Eight bytes at a time: every response checks its header text.
bool IsSafeHeaderText(std::string_view text);

}  // namespace kovra::net
