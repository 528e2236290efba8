// How long a UTF-8 text is in the program's legacy code page, GBK, where the tray caps its tips.
#pragma once

#include <cstddef>
#include <string_view>

namespace kovra::manager {

// The bytes text takes in GBK: one for ASCII, two for a Chinese character or a full-width sign. A
// character GBK lacks, or a byte that is not UTF-8, counts as the one "?" a conversion writes for it.
size_t GbkLength(std::string_view text);

}  // namespace kovra::manager
