/*
 * Labels a static file without reading it: ExtensionOfPath takes the text after the last dot,
 * MimeTypeForExtension lowers it and searches the configured map, ContentTypeOfFile passes it only
 * the last path segment, and IsDirectoryPath asks stat.
 */
#include "server/http/static_file.h"

#include <sys/stat.h>

namespace kovra {

std::string ExtensionOfPath(std::string_view text) {
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return "html";
  return std::string(text.substr(dot + 1));
}

std::string MimeTypeForExtension(std::string_view extension, const std::vector<MimeEntry>& map) {
  std::string lowered(extension);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "/") return "text/html";
  for (const auto& entry : map) {
    if (entry.extension == lowered) return entry.content_type;
  }
  return "application/octet-stream";
}

std::string ContentTypeOfFile(std::string_view file_path, const std::vector<MimeEntry>& map) {
  const size_t slash = file_path.rfind('/');
  // Only the last segment counts: "/a.d/readme" gives "readme", which has no dot, so its type is
  // looked up as "html".
  const std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  return MimeTypeForExtension(ExtensionOfPath(name), map);
}

bool IsDirectoryPath(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace kovra
