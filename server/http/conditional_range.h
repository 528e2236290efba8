// Conditional (304) and range (206/416) answers of the static road, as decisions the dispatcher
// acts on. Entry points: FormETag, GzipCopyETag, IsNotModified, IfRangeAllowsRange, EvaluateRange,
// ContentRangeText.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

// A strong validator distinct per file and per version of it: "\"" + the first 24 hexadecimal
// digits of the SHA-256 of file_path + "-" + size + "-" + modification time in nanoseconds (both
// hexadecimal) + "\"". Two files never share a tag, and neither do two versions of one file that
// differ in size or modification time.
std::string FormETag(std::string_view file_path, const struct stat& info);

// The tag of a file's gzip copy, another representation of the same file: the file's tag with
// "-gzip" before its closing quote. A file's own tag never ends so (its last part is hexadecimal),
// so a tag held for one representation never validates the other.
std::string GzipCopyETag(std::string_view file_etag);

// 304 is due when the request has no Range header and the validator the client holds is that of
// the representation about to be sent: If-None-Match, when present, equals the ETag; otherwise
// If-Modified-Since equals the Last-Modified text. Each is compared whole and byte for byte, and an
// absent (empty) request header never matches. A present If-None-Match decides alone, so a client
// holding another representation's tag gets it anew even when the shared date matches.
bool IsNotModified(bool has_range, std::string_view if_modified_since, std::string_view if_none_match,
                   std::string_view last_modified, std::string_view etag);

// The If-Range test (RFC 9110): true when the request may get a range, that is when there is no
// If-Range header, or its value is the ETag byte for byte (a strong comparison: a weak tag never
// matches) or a date equal to date_validator. Otherwise the Range is ignored and the whole
// representation is sent. date_validator is the Last-Modified text when that date names this
// representation alone, and empty when another one shares it (a gzip copy has its file's date):
// then no date matches, since the bytes the client holds may be those of the other one.
bool IfRangeAllowsRange(bool has_if_range, std::string_view if_range, std::string_view date_validator,
                        std::string_view etag);

enum class RangeKind {
  kNone,           // no Range header, or one that is ignored: the whole file (200)
  kSatisfiable,    // 206 for bytes first..last (inclusive)
  kUnsatisfiable,  // 416 with "Content-Range: bytes */size"
};

struct RangeResult {
  RangeKind kind = RangeKind::kNone;
  int64_t first = 0;
  int64_t last = 0;
};

// The answer to a Range header (RFC 9110) for what is sent, of size bytes.
// - The unit before "=" is compared without regard to case; any unit other than "bytes" is ignored.
// - The range set is a list split at ",", blanks around each element trimmed, empty elements
//   skipped. Each element is "first-last", "first-" or "-suffix" with decimal digits only (numbers
//   too large saturate). A header that does not follow this grammar, or holds a "first-last" whose
//   last is before its first, is ignored: the whole file goes out.
// - One range: "first-last" and "first-" are satisfiable when first is inside the file (the last
//   byte is cut to the file's end); "-suffix" asks for the last suffix bytes (the whole file when it
//   is shorter) and is satisfiable when suffix is above 0 and the file is not empty.
// - Several ranges are not answered as a multipart: the whole file goes out, or 416 when none of
//   them is satisfiable.
RangeResult EvaluateRange(bool has_range, std::string_view range_text, int64_t size);

// "bytes first-last/size" for a satisfiable range, "bytes */size" otherwise.
std::string ContentRangeText(const RangeResult& range, int64_t size);

}  // namespace kovra
