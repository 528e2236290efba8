// Range and conditional headers: whatever the header, a satisfiable range lies inside the file.
#include <string>

#include "fuzz/fuzz_input.h"
#include "server/http/conditional_range.h"

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pieces = fuzz::Pieces(data, size, 4);
  const std::string_view range = pieces[0];
  // Multiplying by 977 spreads the sizes: a 3-byte piece gives 2931, and an empty piece gives 0.
  const int64_t file_size = static_cast<int64_t>(pieces[1].size()) * 977;  // 0 included
  // Besides the fuzzed size, an empty file, one byte and 2^40 test the edges and large offsets.
  for (int64_t size_of_file : {file_size, int64_t{0}, int64_t{1}, int64_t{1} << 40}) {
    const RangeResult result = EvaluateRange(true, range, size_of_file);
    if (result.kind == RangeKind::kSatisfiable) {
      KOVRA_FUZZ_CHECK(result.first >= 0);
      KOVRA_FUZZ_CHECK(result.first <= result.last);
      KOVRA_FUZZ_CHECK(result.last < size_of_file);
    }
    // The Content-Range text is formed for every kind of result, not only for satisfiable ones.
    const std::string content_range = ContentRangeText(result, size_of_file);
    KOVRA_FUZZ_CHECK(content_range.find_first_of("\r\n") == std::string::npos);
  }
  std::vector<RangePiece> parsed;
  ParseRangeHeader(range, parsed);
  const std::string etag = FormETag(pieces[2], pieces[3]);
  KOVRA_FUZZ_CHECK(etag.find_first_of("\r\n") == std::string::npos);
  // Only a crash here would count, because the verdict is not checked.
  IsNotModified(false, pieces[2], pieces[3], pieces[2], etag);
  return 0;
}
