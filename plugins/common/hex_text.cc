/*
 * Builds the hex digits least significant first, pads them to an even count, then reverses them.
 */
#include "plugins/common/hex_text.h"

namespace kovra::plugins {

std::string HexTextEven(uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string reversed;
  // A do-while, so zero still gives one digit, padded to "00".
  do {
    reversed.push_back(kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (reversed.size() % 2 != 0) reversed.push_back('0');
  return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace kovra::plugins
