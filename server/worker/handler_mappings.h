// [Handler] of Config/Kovra.ini: file extensions mapped to plug-in names. Read once into the worker's
// context (WorkerContext).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_profile.h"

namespace kovra {

struct HandlerMapping {
  std::string extension;        // as written in reg_ext
  std::string handler;          // a plug-in's descriptor name
  std::string lower_extension;  // extension in small letters, as paths are matched against it
};

// Reads [Handler] from the Kovra.ini that start-up read (settings_file).
std::vector<HandlerMapping> LoadHandlerMappings(const platform::IniFile& settings_file);

// The first of mappings for the file extension of path (letter case aside); nullptr when none maps it.
const HandlerMapping* FindHandlerMapping(const std::vector<HandlerMapping>& mappings, std::string_view path);

}  // namespace kovra
