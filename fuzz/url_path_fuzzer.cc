// URL decoding and path cleaning: a path accepted as inside the root never climbs out of it.
#include <optional>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/url_path.h"
#include "server/http/request_path.h"

using namespace kovra;

namespace {

bool HasParentSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw = fuzz::AsText(data, size);
  const std::optional<std::string> decoded = UrlDecodePath(raw);
  // A path is refused rather than cut at a zero byte, and one that decodes never holds one.
  KOVRA_FUZZ_CHECK(decoded.has_value() == (platform::PercentDecode(raw).find('\0') == std::string::npos));
  if (decoded) {
    const std::string cleaned = platform::SanitizeRequestPath(*decoded);
    KOVRA_FUZZ_CHECK(cleaned.find('\\') == std::string::npos);
    KOVRA_FUZZ_CHECK(cleaned.find("//") == std::string::npos);
    KOVRA_FUZZ_CHECK(cleaned.find('\0') == std::string::npos);
    if (!platform::PathCouldEscapeRoot(cleaned)) {
      KOVRA_FUZZ_CHECK(!HasParentSegment(cleaned));
      KOVRA_FUZZ_CHECK(cleaned.empty() || cleaned.front() == '/');
      const std::string root = "/srv/www";
      const std::string physical = root + cleaned;
      KOVRA_FUZZ_CHECK(platform::IsInsideDocumentRoot(root, physical));
    }
  }
  // A path that merely starts with the root's text is not inside it.
  const std::string root = "/srv/www";
  if (platform::IsInsideDocumentRoot(root, std::string(raw))) {
    KOVRA_FUZZ_CHECK(raw.substr(0, root.size()) == root);
    KOVRA_FUZZ_CHECK(raw.size() == root.size() || raw[root.size()] == '/' || root.back() == '/');
    KOVRA_FUZZ_CHECK(!HasParentSegment(raw));
  }
  platform::PercentDecode(raw);
  return 0;
}
