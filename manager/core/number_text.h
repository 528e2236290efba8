// Numbers read from texts the way C's atoi and _atoi64 read them: leading white space, an optional
// sign, then decimal digits up to the first other character; 0 when the text does not begin with a
// number. Values beyond the result's range saturate instead of wrapping.
#pragma once

#include <cstdint>
#include <string_view>

namespace kovra::manager {

int32_t AtoiLike(std::string_view text);
int64_t Atoi64Like(std::string_view text);

}  // namespace kovra::manager
