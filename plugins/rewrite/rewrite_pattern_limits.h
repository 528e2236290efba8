// Limits a rule's pattern must keep before it is compiled. The C library's regcomp expands
// repetitions by copying the repeated part ("x+" becomes "xx*", "x{1,9}" nine copies), so stacked or
// deeply nested repetitions and large counts grow the compiled form exponentially: one "." with 28
// "+" after it takes more than a gigabyte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::plugins::rewrite {

inline constexpr size_t kMaxPatternText = 1024;       // bytes
inline constexpr int kMaxRepetitionNesting = 4;       // repetitions inside repeated groups, counted outward
inline constexpr size_t kMaxPatternExpansion = 20000; // pattern items after regcomp's copying, estimated

// Why the pattern (extended syntax) is refused, or nullopt when it keeps the limits. A pattern that
// keeps them may still fail to compile; regcomp judges its syntax.
std::optional<std::string> PatternRefusal(std::string_view pattern);

}  // namespace kovra::plugins::rewrite
