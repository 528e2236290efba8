// URL decoding, the cleaning rule of request paths and the checks that keep a path below a document
// root: one rule for the server's request road and for plug-ins that build paths (the rewriter).
// Paths are texts; nothing here touches the file system or follows links.
#pragma once

#include <string>
#include <string_view>

namespace kovra::platform {

// "%" with two hexadecimal digits becomes that byte (a "%" without two digits stays as it is);
// other bytes stay, "+" among them (no form rule). For URL paths (RFC 3986).
std::string PercentDecode(std::string_view text);

// Every "\" becomes "/"; then, while any is left, every "//" becomes "/", every "../" is removed,
// every "./" is removed (in this order); last, a trailing "/.." loses its two dots. The sequences
// are removed, not resolved against the parent: "/a/b/../c" gives "/a/b/c".
std::string SanitizeRequestPath(std::string_view text);

// True when a cleaned path appended to a document root could name something outside it: a
// non-empty path that does not begin with "/", or one holding a ".." segment. An empty path names
// the root itself.
bool PathCouldEscapeRoot(std::string_view cleaned_path);

// True when physical_path is doc_root itself or lies below it by its text (it begins with doc_root,
// the rest begins a new segment and holds no ".." segment).
bool IsInsideDocumentRoot(std::string_view doc_root, std::string_view physical_path);

}  // namespace kovra::platform
