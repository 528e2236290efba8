// [Handler] of Config/Kovra.ini: file extensions mapped to plug-in names. Filled once by the worker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra {

struct HandlerMapping {
  std::string extension;        // as written in reg_ext
  std::string handler;          // a plug-in's descriptor name
  std::string lower_extension;  // extension in small letters, as paths are matched against it
};

extern std::vector<HandlerMapping> g_handler_mappings;

// Reads [Handler] from the Kovra.ini that start-up read.
void LoadHandlerMappings();

// The first mapping of the file extension of path (letter case aside); nullptr when none maps it.
const HandlerMapping* FindHandlerMapping(std::string_view path);

}  // namespace kovra
