#include "server/config/mime_map.h"

#include <string_view>

#include "platform/process_paths.h"
#include "platform/text_rules.h"
#include "server/files/file_object.h"
#include "server/log/error_log.h"

namespace kovra {
namespace {

constexpr std::string_view kMimeHeaderLine = "[MimeTypes]";

// The list rule at CR LF: an empty last piece is dropped and empty bytes give no lines.
std::vector<std::string_view> SplitLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// A line is read as a C text: a zero byte ends it.
std::string_view UpToFirstZero(std::string_view line) { return line.substr(0, line.find('\0')); }

}  // namespace

bool ParseMimeTypes(const std::string& bytes, std::vector<MimeEntry>& map) {
  map.clear();
  std::vector<std::string_view> lines = SplitLines(bytes);
  if (lines.empty()) return true;
  if (UpToFirstZero(lines.front()) != kMimeHeaderLine) return false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> pieces = platform::SplitList(UpToFirstZero(lines[i]), '=');
    if (pieces.size() == 2) map.push_back({std::move(pieces[0]), std::move(pieces[1])});
  }
  return true;
}

std::vector<MimeEntry> LoadMimeTypes() { return LoadMimeTypesFile(platform::ExecutableDirectory() + "/Config/MimeTypes.ini"); }

// A missing file gives an empty map without a log line.
std::vector<MimeEntry> LoadMimeTypesFile(const std::string& path) {
  std::vector<MimeEntry> map;
  FileObject file;
  if (file.Open(path, 1, 1) == FileObject::kNoHandle) return map;
  if (!ParseMimeTypes(file.Read(file.GetSize()), map))
    WriteErrorLog("[Worker] Error loading mime types.\r\n");
  return map;
}

}  // namespace kovra
