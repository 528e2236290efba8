// Hexadecimal text of chunk sizes and exit codes.
#pragma once

#include <cstdint>
#include <string>

namespace kovra::plugins {

// Upper-case hexadecimal digits of value without leading zeros ("0" for zero), with one "0" in front
// when their count is odd: 1 -> "01", 0 -> "00", 0x123 -> "0123".
std::string HexTextEven(uint32_t value);

}  // namespace kovra::plugins
