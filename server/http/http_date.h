// HTTP dates in the RFC 1123 form with English names, e.g. "Sun, 06 Nov 1994 08:49:37 GMT",
// independent of the process locale. Entry point: FormatHttpDate.
#pragma once

#include <ctime>
#include <string>

namespace kovra {

// The current UTC time.
std::string FormatHttpDate();
// The same text, formatted once a second on each thread; valid on this thread until the next call.
const std::string& CurrentHttpDate();
// A given time (seconds since 1970 UTC).
std::string FormatHttpDate(std::time_t time);

}  // namespace kovra
