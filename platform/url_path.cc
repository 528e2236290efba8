/*
 * Percent-decodes request paths, strips "\", "//", "./" and "../" from them by repeated text
 * replacement, and checks by text alone whether a path stays below a document root.
 * HasDotDotSegment serves both checks; NeedsCleaning lets SanitizeRequestPath skip the replacement
 * passes for most paths.
 */
#include "platform/url_path.h"

#include "platform/text_rules.h"

namespace kovra::platform {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasDotDotSegment(std::string_view path) {
  size_t start = 0;
  // "<=" also visits the empty segment after a trailing "/"; the loop ends when start passes the
  // end.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Whether the removal rules of SanitizeRequestPath have anything to work on: a "\", a "//" or a
// "./" ("../" among them). Most request paths have none, and the rules leave them as they are.
bool NeedsCleaning(std::string_view path) {
  char previous = '\0';
  for (char c : path) {
    // A "/" after "." also catches "../", whose last two bytes are "./".
    if (c == '\\' || (c == '/' && (previous == '/' || previous == '.'))) return true;
    previous = c;
  }
  return false;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // "%41" (size 3) at i=0 passes since 2 < 3 and becomes 'A'.
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    }
    decoded.push_back(c);
  }
  return decoded;
}

std::string SanitizeRequestPath(std::string_view text) {
  std::string path(text);
  if (!NeedsCleaning(text)) {
    // Nothing for the removal rules to find: only the last rule can apply.
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) path.resize(path.size() - 2);
    return path;
  }
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // A removal can form a new match: one "../" pass turns "..././x" into "../x", so each rule
  // repeats until a pass replaces nothing.
  while (ReplaceAll(path, "//", "/") > 0) {
  }
  while (ReplaceAll(path, "../", "") > 0) {
  }
  while (ReplaceAll(path, "./", "") > 0) {
  }
  // "/a/.." becomes "/a/".
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) path.resize(path.size() - 2);
  return path;
}

bool PathCouldEscapeRoot(std::string_view cleaned_path) {
  if (cleaned_path.empty()) return false;
  return cleaned_path.front() != '/' || HasDotDotSegment(cleaned_path);
}

bool IsInsideDocumentRoot(std::string_view doc_root, std::string_view physical_path) {
  if (!physical_path.starts_with(doc_root)) return false;
  std::string_view rest = physical_path.substr(doc_root.size());
  if (rest.empty()) return true;
  // For root "/srv/www", "/srv/wwwx/f" leaves "x/f" and is refused; a root ending in "/" already
  // marks the boundary.
  if (rest.front() != '/' && !doc_root.empty() && doc_root.back() != '/') return false;
  return !HasDotDotSegment(rest);
}

}  // namespace kovra::platform
