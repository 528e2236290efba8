// The request path from the wire to a clean path below the document root: UrlDecodePath here, then
// the cleaning and root checks of platform/url_path.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

// "%" with two hexadecimal digits becomes that byte (a "%" without two digits stays as it is; "+" is
// a plus sign, as in every URL path); the result is passed through Utf8ToAnsi. Empty gives empty.
// No path holds a zero byte ("%00"): every text after it would be lost to whoever reads the path as a
// C string, so such a path has no decoding (nullopt) and the request is refused.
std::optional<std::string> UrlDecodePath(std::string_view text);

}  // namespace kovra
