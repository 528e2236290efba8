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

// The Status line of a redirect that a program gave without one: for a head (lines ending with LF,
// a CR before it dropped) with a Location line of some value and no line named Status, in any
// letter case, "Status: 302 Found", since CGI/1.1 makes such an answer a redirect, which no client
// follows from the 200 the host would otherwise send. A Location path on this server ("/x") is
// answered the same way: the client asks for it again. Empty for every other head, so one with a
// Status line, usable or not, stays as the program wrote it.
std::string ImpliedRedirectStatusLine(std::string_view head);

}  // namespace kovra::plugins
