// A program's "Status" header as the host reads it: the code before the first blank of the value,
// the reason phrase after it. A line without a blank changes nothing there, but programs commonly
// write the code alone ("Status: 404", PHP's header("Status: 404")), so the plug-ins that pass a
// program's head on complete such a line first.
#pragma once

#include <string>
#include <string_view>

namespace kovra::plugins {

// For a "Status" line (name in any letter case) whose value, leading blanks removed, starts with a
// non-zero code and holds no blank: "Status: ", the code and its reason phrase from the server's
// table ("Status: 404 Not Found"; "Unknown" for a code without one). Empty for every other line,
// which goes on as it is: one with a reason phrase (also an empty one after the blank), and one
// without a code, which the host skips.
std::string CompleteStatusLine(std::string_view line);

}  // namespace kovra::plugins
