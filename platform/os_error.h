// The system's message text for an error number.
#pragma once

#include <string>

namespace kovra::platform {

// strerror text of error_number followed by CR LF, at most 259 characters in all; "" when the
// system has no text for the number.
std::string OsErrorText(int error_number);

}  // namespace kovra::platform
