// Where the running program lives. Every program finds its files relative to its executable.
#pragma once

#include <string>

namespace kovra::platform {

// Directory of the running executable (from /proc/self/exe), without a trailing "/".
std::string ExecutableDirectory();

// File name of the running executable (the part after the last "/"), for example "Kovra".
std::string ExecutableFileName();

// Full path of the running executable.
std::string ExecutablePath();

}  // namespace kovra::platform
