// Conditional (304) and range (206/416) answers of the static road, as decisions the dispatcher
// acts on. Entry points: FormETag, IsNotModified, ParseOneRange, ParseRangeHeader, EvaluateRange,
// ContentRangeText.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// "\"" + ContentHash(file_path) + ":" + ContentHash(last_modified) + "\"".
std::string FormETag(std::string_view file_path, std::string_view last_modified);

// 304 is due when the request has no Range header and If-Modified-Since equals the Last-Modified
// text or If-None-Match equals the ETag, each compared whole and byte for byte. An absent
// (empty) request header never matches.
bool IsNotModified(bool has_range, std::string_view if_modified_since, std::string_view if_none_match,
                   std::string_view last_modified, std::string_view etag);

struct RangePiece {
  std::string start_text;  // before the first "-"
  std::string end_text;    // everything after it
};

// The piece must hold "bytes=" (this letter case, anywhere); its first six characters are dropped
// and the rest must hold "-". False otherwise.
bool ParseOneRange(std::string_view piece, RangePiece& range);
// Split at every "," (nothing trimmed, empty pieces kept) when there is one, else one piece; every
// piece must parse. Pieces come back in header order.
bool ParseRangeHeader(std::string_view text, std::vector<RangePiece>& pieces);

enum class RangeKind {
  kNone,           // no Range header: the whole file
  kSatisfiable,    // 206 for bytes first..last (inclusive)
  kUnsatisfiable,  // 416 with "Content-Range: bytes */size"
  kMalformed,      // the header does not parse: status page 500
};

struct RangeResult {
  RangeKind kind = RangeKind::kNone;
  int64_t first = 0;
  int64_t last = 0;
};

// Only the first piece is answered; later pieces must parse but are ignored. An empty start text
// is byte 0 ("bytes=-500" is bytes 0 to 500), an empty end text the last byte. Numbers are read as
// blanks, an optional sign and decimal digits (none give 0) and saturate instead of wrapping. An
// end past the last byte is cut to it; a negative end, an end before the start, or a start past
// the last byte (any range of an empty file) is unsatisfiable.
RangeResult EvaluateRange(bool has_range, std::string_view range_text, int64_t size);

// "bytes first-last/size" for a satisfiable range, "bytes */size" otherwise.
std::string ContentRangeText(const RangeResult& range, int64_t size);

}  // namespace kovra
