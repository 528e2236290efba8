// The system's message text for an error number.
#pragma once

#include <string>

namespace kovra::platform {

// strerror text of error_number followed by CR LF, at most 259 characters in all (a longer text is
// cut at a character boundary, the CR LF kept); "" when the system has no text for the number.
// Safe to call from any thread.
std::string OsErrorText(int error_number);

}  // namespace kovra::platform
