// The request path from the wire to a clean path below the document root: UrlDecodePath here, then
// the cleaning and root checks of platform/url_path.h.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// "%" with two hexadecimal digits becomes that byte (a "%" without two digits stays as it is; "+" is
// a plus sign, as in every URL path); the decoded bytes end at the first zero byte; the result is passed
// through Utf8ToAnsi. Empty gives empty.
std::string UrlDecodePath(std::string_view text);

}  // namespace kovra
