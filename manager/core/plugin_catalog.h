// The plug-ins that LoadedPlugins names, each described by a probe (see plugin_probe.h), in load
// order: the ones that could be described and the ones that could not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "manager/core/plugin_probe.h"

namespace kovra::manager {

struct LoadedPlugin {
  PluginDescription description;
  std::string file_name;  // as written in LoadedPlugins
};

struct PluginLoadFailure {
  std::string file_name;
  std::string full_path;
  PluginProbeStatus status;  // kCannotLoad, kNoDescriptor or kFailed
  std::string detail;
};

struct PluginCatalog {
  bool none_listed = false;  // LoadedPlugins gives no file name at all
  std::vector<LoadedPlugin> loaded;
  std::vector<PluginLoadFailure> failures;  // in load order
};

// Probes plugin_folder + "/" + each piece of the LoadedPlugins value, in order.
PluginCatalog LoadPluginCatalog(const std::string& plugin_folder, std::string_view loaded_plugins,
                                std::chrono::milliseconds probe_time_limit = kPluginProbeTimeLimit);

}  // namespace kovra::manager
