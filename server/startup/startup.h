// The program's entry: common start-up, the mode switch, and the top-level action of each mode.
#pragma once

#include <string>
#include <vector>

namespace kovra {

// Runs start-up and the chosen mode; never returns.
[[noreturn]] void RunStartup(int argc, char** argv);

// The first of "/?", "/v", "/service", "/worker", "/install", "/remove" (searched in this order,
// ASCII letters without regard to case) found anywhere in the arguments after the program path;
// "" when none is.
std::string FindModeSwitch(const std::vector<std::string>& arguments);

// The usage text for the executable's file name.
std::string PrintUsage(const std::string& executable_file_name);

}  // namespace kovra
