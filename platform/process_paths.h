// Where the running program lives. Every program finds its files relative to its executable.
#pragma once

#include <string>

namespace kovra::platform {

// Directory of the running executable (from /proc/self/exe, read once), without a trailing "/".
// All three give "" when the link cannot be read; they are safe to call from any thread.
std::string ExecutableDirectory();

// File name of the running executable (the part after the last "/"), for example "Kovra".
std::string ExecutableFileName();

// Full path of the running executable.
std::string ExecutablePath();

}  // namespace kovra::platform
