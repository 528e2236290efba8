// [Handler] of Config/Kovra.ini: file extensions mapped to plug-in names. Filled once by the worker.
#pragma once

#include <string>
#include <vector>

namespace kovra {

struct HandlerMapping {
  std::string extension;  // as written in reg_ext
  std::string handler;    // a plug-in's descriptor name
};

extern std::vector<HandlerMapping> g_handler_mappings;

void LoadHandlerMappings();

}  // namespace kovra
