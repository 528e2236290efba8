/*
 * Splits the LoadedPlugins value and probes each file under the plug-in folder, one after another
 * in list order. Each piece goes into either loaded or failures, so together they keep the list
 * order.
 */
#include "manager/core/plugin_catalog.h"

#include "platform/text_rules.h"

namespace kovra::manager {

PluginCatalog LoadPluginCatalog(const std::string& plugin_folder, std::string_view loaded_plugins,
                                std::chrono::milliseconds probe_time_limit) {
  PluginCatalog catalog;
  const std::vector<std::string> file_names = platform::SplitList(loaded_plugins);
  // Set from the split alone, before any probe runs.
  catalog.none_listed = file_names.empty();
  for (const std::string& file_name : file_names) {
    // The file name is joined exactly as written in the list.
    const std::string full_path = plugin_folder + "/" + file_name;
    PluginProbe probe = ProbePlugin(full_path, probe_time_limit);
    // Any status other than kDescribed is recorded as a failure, with the probe's detail.
    if (probe.status == PluginProbeStatus::kDescribed) {
      catalog.loaded.push_back({std::move(probe.description), file_name});
    } else {
      catalog.failures.push_back({file_name, full_path, probe.status, std::move(probe.detail)});
    }
  }
  return catalog;
}

}  // namespace kovra::manager
