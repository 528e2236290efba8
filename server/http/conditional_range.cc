/*
 * Turns request headers into the decisions the dispatcher acts on. FormETag builds a tag from a
 * digest of the path, the size and the modification time, and GzipCopyETag derives the gzip copy's
 * tag from it. IsNotModified and IfRangeAllowsRange compare header texts byte for byte with those
 * tags and dates. EvaluateRange parses the Range header with ParseByteRanges and resolves each
 * element with Resolve against the size; ContentRangeText formats the result. No state is shared,
 * so each call depends only on its arguments.
 */
#include "server/http/conditional_range.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "platform/text_rules.h"
#include "server/http/file_identity.h"

namespace kovra {

namespace {

constexpr size_t kEtagPathDigits = 24;  // 96 bits of the path's digest

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only (at least one), saturating at the 64-bit limit; nullopt otherwise.
std::optional<int64_t> ReadRangeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Saturation: once value would pass the limit it becomes kMax and stays there, because kMax is
    // always above (kMax - digit) / 10. A 30-digit start thus becomes INT64_MAX, which Resolve
    // finds past the end of any file.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

struct RequestedRange {
  std::optional<int64_t> first;  // absent: a suffix range
  std::optional<int64_t> last;   // for a suffix range, the suffix length
};

// The elements of a "bytes" range set; false when the header is not one.
bool ParseByteRanges(std::string_view text, std::vector<RequestedRange>& ranges) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) return false;
  // Blanks around the unit are trimmed before the comparison, so " Bytes =0-1" counts. Any other
  // unit makes the caller ignore the header.
  if (!platform::EqualsIgnoreAsciiCase(TrimBlanks(text.substr(0, equals)), "bytes")) return false;
  std::string_view set = text.substr(equals + 1);
  while (true) {
    const size_t comma = set.find(',');
    const std::string_view element = TrimBlanks(set.substr(0, comma));
    if (!element.empty()) {
      const size_t dash = element.find('-');
      if (dash == std::string_view::npos) return false;
      RequestedRange range;
      const std::string_view first = element.substr(0, dash), last = element.substr(dash + 1);
      if (!first.empty() && !(range.first = ReadRangeNumber(first))) return false;
      if (!last.empty() && !(range.last = ReadRangeNumber(last))) return false;
      if (!range.first && !range.last) return false;                          // "-"
      // A reversed pair such as "9-3" makes the whole header invalid, and the whole file goes out.
      // It is not a 416.
      if (range.first && range.last && *range.last < *range.first) return false;  // invalid, not unsatisfiable
      ranges.push_back(range);
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  return !ranges.empty();
}

RangeResult Resolve(const RequestedRange& range, int64_t size) {
  constexpr RangeResult kUnsatisfiable{.kind = RangeKind::kUnsatisfiable};
  // In an empty file every range is unsatisfiable, even "0-".
  if (size <= 0) return kUnsatisfiable;
  if (!range.first) {
    if (*range.last == 0) return kUnsatisfiable;
    // Suffix example for 1000 bytes: "-200" gives 800-999, and "-5000" gives 0-999.
    return {.kind = RangeKind::kSatisfiable, .first = *range.last >= size ? 0 : size - *range.last, .last = size - 1};
  }
  if (*range.first >= size) return kUnsatisfiable;
  // The end is cut to the file. For 1000 bytes, "500-" and "500-9999" both give 500-999.
  const int64_t last = range.last && *range.last < size ? *range.last : size - 1;
  return {.kind = RangeKind::kSatisfiable, .first = *range.first, .last = last};
}

}  // namespace

std::string FormETag(std::string_view file_path, const struct stat& info) {
  const auto modified_ns = static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull +
                           static_cast<unsigned long long>(info.st_mtim.tv_nsec);
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "-%llx-%llx", static_cast<unsigned long long>(info.st_size), modified_ns);
  // The path part is the first kEtagPathDigits characters of Sha256Hex's text, and size and time
  // follow in lower-case hexadecimal, so the whole tag changes when any one of them does.
  return "\"" + Sha256Hex(file_path).substr(0, kEtagPathDigits) + numbers + "\"";
}

std::string GzipCopyETag(std::string_view file_etag) {
  std::string etag(file_etag);
  // Expects a tag as FormETag returns it, ending in its closing quote. For example "\"ab-1-2\""
  // becomes "\"ab-1-2-gzip\"".
  etag.insert(etag.size() - 1, "-gzip");
  return etag;
}

bool IsNotModified(bool has_range, std::string_view if_modified_since, std::string_view if_none_match,
                   std::string_view last_modified, std::string_view etag) {
  if (has_range) return false;
  // The header is compared whole, so a list of tags or "*" matches only if it is exactly the tag
  // text.
  if (!if_none_match.empty()) return if_none_match == etag;
  return !if_modified_since.empty() && if_modified_since == last_modified;
}

bool IfRangeAllowsRange(bool has_if_range, std::string_view if_range, std::string_view date_validator,
                        std::string_view etag) {
  if (!has_if_range) return true;
  if_range = TrimBlanks(if_range);
  if (if_range.empty()) return false;
  // A value starting with a quote is taken as a tag and compared strongly. A weak "W/" tag is
  // refused, and anything else is taken as a date.
  if (if_range.front() == '"') return if_range == etag;
  if (if_range.starts_with("W/")) return false;
  return !date_validator.empty() && if_range == date_validator;
}

RangeResult EvaluateRange(bool has_range, std::string_view range_text, int64_t size) {
  if (!has_range) return {};
  std::vector<RequestedRange> ranges;
  if (!ParseByteRanges(range_text, ranges)) return {};
  // With several ranges the result is left at kNone (the whole file) as soon as one of them is
  // satisfiable. Only when none is does it become 416.
  if (ranges.size() == 1) return Resolve(ranges.front(), size);
  for (const RequestedRange& range : ranges) {
    if (Resolve(range, size).kind == RangeKind::kSatisfiable) return {};
  }
  return {.kind = RangeKind::kUnsatisfiable};
}

std::string ContentRangeText(const RangeResult& range, int64_t size) {
  if (range.kind != RangeKind::kSatisfiable) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

}  // namespace kovra
