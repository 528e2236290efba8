// Byte counts as texts.
#pragma once

#include <cstdint>
#include <string>

namespace kovra::manager {

// The traffic form: B, KB, MB or GB (powers of 1024), the quotient rounded to two decimals with
// halves going up, written shortest ("%.13g") and followed directly by the unit: 1536 -> "1.5KB",
// 1048575 -> "1024KB".
std::string FormatByteSize(double bytes);

// The shell's form of a size: "<n> bytes" below 1 KB, else three significant digits, truncated,
// and a unit after a blank: 1340 -> "1.30 KB", 23506 -> "22.9 KB", 2400016 -> "2.28 MB".
std::string FormatShellByteSize(uint64_t bytes);

}  // namespace kovra::manager
