/*
 * Decides whether the program has root rights and builds the command that runs it again with them.
 * Both first consult the test override in KOVRA_MANAGER_ELEVATION, read anew on each call, and
 * fall back to the effective user id or a pkexec found on PATH only when the variable is unset or
 * unrecognised.
 */
#include "manager/core/elevation.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace kovra::manager {
namespace {

// Returns the first folder whose entry for program this process may execute; empty pieces are
// skipped, and an unset PATH falls back to /usr/bin:/bin.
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

// The program of "ask:<program>".
std::optional<std::string> AskerOverride(std::string_view text) {
  constexpr std::string_view kAskPrefix = "ask:";
  // A missing prefix and a bare "ask:" with no program both give no override.
  if (text.substr(0, kAskPrefix.size()) != kAskPrefix || text.size() == kAskPrefix.size()) return std::nullopt;
  return std::string(text.substr(kAskPrefix.size()));
}

}  // namespace

ElevationOverride ElevationOverrideFromEnvironment() {
  const char* value = std::getenv("KOVRA_MANAGER_ELEVATION");
  if (value == nullptr) return ElevationOverride::kNone;
  const std::string_view text = value;
  if (text == "elevated") return ElevationOverride::kElevated;
  if (text == "refused") return ElevationOverride::kRefused;
  if (AskerOverride(text)) return ElevationOverride::kAsk;
  return ElevationOverride::kNone;
}

bool IsProcessElevated() {
  switch (ElevationOverrideFromEnvironment()) {
    case ElevationOverride::kElevated:
      return true;
    case ElevationOverride::kRefused:
    case ElevationOverride::kAsk:
      return false;
    case ElevationOverride::kNone:
      break;
  }
  // The effective user id decides, so a process running with effective id 0 counts as elevated.
  return geteuid() == 0;
}

std::optional<std::vector<std::string>> ElevatedRelaunchCommand(const std::string& executable_path,
                                                                const std::string& start_notice) {
  std::optional<std::string> asker;
  switch (ElevationOverrideFromEnvironment()) {
    case ElevationOverride::kRefused:
      return std::nullopt;
    case ElevationOverride::kAsk:
      // The variable is read again to get the program; kAsk means it is set and names one.
      asker = AskerOverride(std::getenv("KOVRA_MANAGER_ELEVATION"));
      break;
    case ElevationOverride::kNone:
    case ElevationOverride::kElevated:
      // kElevated only changes IsProcessElevated's answer; the relaunch still needs pkexec.
      asker = FindInPath("pkexec");
      break;
  }
  if (!asker) return std::nullopt;
  // Running "env NAME=value ... program" under the asker hands the variables to the program as
  // env's arguments.
  std::vector<std::string> command = {*asker, "env"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "LANG"}) {
    // Unset variables are left out rather than passed empty.
    if (const char* value = std::getenv(name); value != nullptr) command.push_back(std::string(name) + "=" + value);
  }
  if (!start_notice.empty()) command.push_back(std::string(kElevatedStartNoticeVariable) + "=" + start_notice);
  command.push_back(executable_path);
  return command;
}

bool ElevatedRelaunchAccepted(int pkexec_exit_status) {
  // Any status but these two, failures included, belongs to the relaunched program and counts as
  // accepted.
  return pkexec_exit_status != 126 && pkexec_exit_status != 127;
}

}  // namespace kovra::manager
