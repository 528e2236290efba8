#include "platform/mime_map_text.h"

#include "platform/text_rules.h"

namespace kovra::platform {
namespace {

constexpr std::string_view kHeaderLine = "[MimeTypes]";

// Cut at every LF, a CR right before it going with it; the rest after the last one counts only when
// it is not empty.
std::vector<std::string_view> CutAtLineEnds(std::string_view bytes) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (begin < bytes.size()) {
    const size_t feed = bytes.find('\n', begin);
    if (feed == std::string_view::npos) {
      lines.push_back(bytes.substr(begin));
      break;
    }
    const size_t end = feed > begin && bytes[feed - 1] == '\r' ? feed - 1 : feed;
    lines.push_back(bytes.substr(begin, end - begin));
    begin = feed + 1;
  }
  return lines;
}

// A line is read as a C text: a zero byte ends it.
std::string_view UpToFirstZero(std::string_view line) { return line.substr(0, line.find('\0')); }

}  // namespace

MimeMapText ParseMimeMapText(std::string_view bytes) {
  MimeMapText text;
  const std::vector<std::string_view> lines = CutAtLineEnds(bytes);
  if (lines.empty()) return text;
  if (UpToFirstZero(lines.front()) != kHeaderLine) {
    text.kind = MimeMapTextKind::kNotMimeMap;
    return text;
  }
  text.kind = MimeMapTextKind::kMimeMap;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> pieces = SplitList(UpToFirstZero(lines[i]), '=');
    if (pieces.size() == 2) text.pairs.push_back({std::move(pieces[0]), std::move(pieces[1])});
  }
  return text;
}

}  // namespace kovra::platform
