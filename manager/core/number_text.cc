/*
 * Both readers go through one int64_t parser that saturates instead of wrapping. AtoiLike then
 * clamps the result into int32_t.
 */
#include "manager/core/number_text.h"

#include <limits>

namespace kovra::manager {
namespace {

// These are the six characters isspace accepts in the C locale, tested directly so no locale is
// consulted.
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The value saturates at the limits of int64_t; callers narrow it further.
int64_t ReadLeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  // Only one sign is taken, so "--5" reads as 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // kLimit is 2^63, the magnitude of INT64_MIN, so "-9223372036854775808" returns exactly the
  // minimum.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t magnitude = 0;
  // Reading stops at the first non-digit: "  -12ab" gives -12, and "ab" gives 0.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    if (magnitude >= kLimit) {
      magnitude = kLimit;
      // Skip the remaining digits: the value has saturated.
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
    }
  }
  // A positive magnitude of kLimit is one past INT64_MAX, so it is capped.
  if (negative) return magnitude == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return magnitude >= kLimit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

}  // namespace

int32_t AtoiLike(std::string_view text) {
  const int64_t value = ReadLeadingNumber(text);
  // Example: "3000000000" gives 2147483647.
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The full int64_t range is the result's range, so no clamping is needed.
int64_t Atoi64Like(std::string_view text) { return ReadLeadingNumber(text); }

}  // namespace kovra::manager
