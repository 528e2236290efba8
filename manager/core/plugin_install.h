// Installing a plug-in file into Plugins/: checked first, then copied under a temporary name beside
// its destination and renamed over it, so a worker that has the old file mapped keeps its mapping
// and no half-copied file is ever seen under the plug-in's name.
#pragma once

#include <string>

#include "manager/core/plugin_probe.h"

namespace kovra::manager {

enum class PluginInstallStatus {
  kInstalled,
  kNotSharedObject,  // not a shared object for this machine (nothing copied)
  kCannotLoad,       // a shared object the loader refuses or that fails while loading (nothing copied)
  kCopyFailed,       // the copy into the plug-in folder failed (error_number tells why)
};

struct PluginInstallResult {
  PluginInstallStatus status = PluginInstallStatus::kInstalled;
  int error_number = 0;
  std::string detail;  // the loader's or the probe's message for kCannotLoad
};

// Installs chosen_path as destination_path (a file of the plug-in folder). When both name the same
// file nothing is copied, but the file is still checked. The file must load in a probe process (see
// ProbePlugin); a missing descriptor does not refuse it.
PluginInstallResult InstallPluginFile(const std::string& chosen_path, const std::string& destination_path,
                                      std::chrono::milliseconds probe_time_limit = kPluginProbeTimeLimit);

}  // namespace kovra::manager
