// The LoadedPlugins value of Config/Kovra.ini's [Settings]: the plug-in file names the server loads,
// in load order, separated by ",". These are its edits; reading and writing go through the profile
// functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace kovra::manager {

// The value after installing file_name: the name alone when the value was empty, else the name, ","
// and the old value, so the new plug-in loads first. A name already listed is added again.
std::string AddLoadedPlugin(std::string_view value, std::string_view file_name);

// The value after disabling file_name: only its first piece goes, later equal pieces stay. The
// remaining pieces are joined with ","; empty pieces before the first non-empty one are dropped.
std::string RemoveLoadedPlugin(std::string_view value, std::string_view file_name);

std::string ReadLoadedPlugins(const std::string& config_path);
// Failed when the file cannot be written.
platform::Status WriteLoadedPlugins(const std::string& config_path, std::string_view value);

}  // namespace kovra::manager
