#include "server/http/conditional_range.h"

#include <limits>

#include "server/http/gzip_cache.h"

namespace kovra {

namespace {

constexpr std::string_view kBytesUnit = "bytes=";

// Blanks, an optional sign, then decimal digits up to the first other character; saturates at the
// 64-bit limits. No digits read as 0.
int64_t ReadRangeNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value > (kMax - digit) / 10) {
      value = kMax;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

std::string FormETag(std::string_view file_path, std::string_view last_modified) {
  return "\"" + ContentHash(file_path) + ":" + ContentHash(last_modified) + "\"";
}

bool IsNotModified(bool has_range, std::string_view if_modified_since, std::string_view if_none_match,
                   std::string_view last_modified, std::string_view etag) {
  if (has_range) return false;
  return (!if_modified_since.empty() && if_modified_since == last_modified) ||
         (!if_none_match.empty() && if_none_match == etag);
}

bool ParseOneRange(std::string_view piece, RangePiece& range) {
  if (piece.find(kBytesUnit) == std::string_view::npos) return false;
  const std::string_view rest = piece.substr(kBytesUnit.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  range.start_text = std::string(rest.substr(0, dash));
  range.end_text = std::string(rest.substr(dash + 1));
  return true;
}

bool ParseRangeHeader(std::string_view text, std::vector<RangePiece>& pieces) {
  pieces.clear();
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    RangePiece piece;
    if (!ParseOneRange(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start),
                       piece)) {
      pieces.clear();
      return false;
    }
    pieces.push_back(std::move(piece));
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

RangeResult EvaluateRange(bool has_range, std::string_view range_text, int64_t size) {
  if (!has_range) return {};
  std::vector<RangePiece> pieces;
  if (!ParseRangeHeader(range_text, pieces)) return {.kind = RangeKind::kMalformed};
  const RangePiece& range = pieces.front();
  const int64_t last_byte = size - 1;
  const int64_t first = range.start_text.empty() ? 0 : ReadRangeNumber(range.start_text);
  int64_t last = range.end_text.empty() ? last_byte : ReadRangeNumber(range.end_text);
  if (first < 0 || last < 0 || first > last || first > last_byte) return {.kind = RangeKind::kUnsatisfiable};
  if (last > last_byte) last = last_byte;
  return {.kind = RangeKind::kSatisfiable, .first = first, .last = last};
}

std::string ContentRangeText(const RangeResult& range, int64_t size) {
  if (range.kind != RangeKind::kSatisfiable) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

}  // namespace kovra
