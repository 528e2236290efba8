// Splitting one fuzz input into the pieces a target needs, so every target reads its input the same
// way and the corpora stay readable text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kovra::fuzz {

// The input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte into at least `count` pieces (missing ones are empty); the last
// piece keeps any further NUL bytes.
inline std::vector<std::string_view> Pieces(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string_view> pieces;
  std::string_view rest = AsText(data, size);
  while (pieces.size() + 1 < count) {
    const size_t cut = rest.find('\0');
    if (cut == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  pieces.push_back(rest);
  while (pieces.size() < count) pieces.emplace_back();
  return pieces;
}

// Stops the process with a message when a property of the code does not hold; libFuzzer keeps the
// input that did it.
[[noreturn]] void PropertyFailed(const char* what);
#define KOVRA_FUZZ_CHECK(condition) \
  do {                              \
    if (!(condition)) ::kovra::fuzz::PropertyFailed(#condition); \
  } while (0)

}  // namespace kovra::fuzz
