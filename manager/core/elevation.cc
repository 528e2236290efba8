#include "manager/core/elevation.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace kovra::manager {
namespace {

std::optional<std::string> FindInPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate = std::string(folder) + "/" + std::string(program);
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

ElevationOverride ElevationOverrideFromEnvironment() {
  const char* value = std::getenv("KOVRA_MANAGER_ELEVATION");
  if (value == nullptr) return ElevationOverride::kNone;
  const std::string_view text = value;
  if (text == "elevated") return ElevationOverride::kElevated;
  if (text == "refused") return ElevationOverride::kRefused;
  return ElevationOverride::kNone;
}

bool IsProcessElevated() {
  switch (ElevationOverrideFromEnvironment()) {
    case ElevationOverride::kElevated:
      return true;
    case ElevationOverride::kRefused:
      return false;
    case ElevationOverride::kNone:
      break;
  }
  return geteuid() == 0;
}

std::optional<std::vector<std::string>> ElevatedRelaunchCommand(const std::string& executable_path) {
  if (ElevationOverrideFromEnvironment() == ElevationOverride::kRefused) return std::nullopt;
  const std::optional<std::string> pkexec = FindInPath("pkexec");
  if (!pkexec) return std::nullopt;
  std::vector<std::string> command = {*pkexec, "env"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "LANG"}) {
    if (const char* value = std::getenv(name); value != nullptr) command.push_back(std::string(name) + "=" + value);
  }
  command.push_back(executable_path);
  return command;
}

bool ElevatedRelaunchAccepted(int pkexec_exit_status) {
  return pkexec_exit_status != 126 && pkexec_exit_status != 127;
}

}  // namespace kovra::manager
