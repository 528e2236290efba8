// The server's English log phrases and the Chinese texts the log view shows for them.
#pragma once

#include <string_view>
#include <utility>

namespace kovra::manager {

// Applied in this order, each replacing every occurrence (letter case counts, blanks at a phrase's
// ends belong to it): longer phrases come before the shorter ones they contain.
extern const std::pair<std::string_view, std::string_view> kErrorLogPhrases[40];

}  // namespace kovra::manager
