// Pieces of the static file answer that decide without sending: the extension of a path, its
// content type, and whether a path names a directory.
// Entry points: ExtensionOfPath, MimeTypeForExtension, ContentTypeOfFile, IsDirectoryPath.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/config/mime_map.h"

namespace kovra {

// The text after the last "." anywhere in text (not only in its last segment); "html" when there
// is no "."; empty when text ends with ".".
std::string ExtensionOfPath(std::string_view text);

// The extension with its ASCII letters lowered: exactly "/" gives "text/html"; otherwise the type
// of the first entry of map whose extension equals it exactly; "application/octet-stream" when
// none does.
std::string MimeTypeForExtension(std::string_view extension, const std::vector<MimeEntry>& map);

// The content type of the file at file_path (the file that is sent, after decoding and default
// documents): MimeTypeForExtension in map of the text after the last "." of its last segment, or of
// "html" when that segment has no ".".
std::string ContentTypeOfFile(std::string_view file_path, const std::vector<MimeEntry>& map);

// True when path names a directory (links followed).
bool IsDirectoryPath(const std::string& path);

}  // namespace kovra
