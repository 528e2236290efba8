/*
 * Builds new LoadedPlugins values as plain strings. Callers read the value, edit it here and write
 * it back; the edits themselves touch no file.
 */
#include "manager/core/loaded_plugins.h"

#include <vector>

#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra::manager {
namespace {
// The longest value the server reads of one key.
constexpr size_t kValueBufferSize = 2048;
}  // namespace

std::string AddLoadedPlugin(std::string_view value, std::string_view file_name) {
  // Example: value "b.dll,c.dll" plus "a.dll" gives "a.dll,b.dll,c.dll".
  if (value.empty()) return std::string(file_name);
  std::string result(file_name);
  result += ',';
  result += value;
  return result;
}

std::string RemoveLoadedPlugin(std::string_view value, std::string_view file_name) {
  std::string rebuilt;
  bool removed = false;
  for (const std::string& piece : platform::SplitList(value)) {
    // This is an exact, case-sensitive match, unlike the handler mappings. Example: removing "a"
    // from "a,b,a" gives "b,a".
    if (!removed && piece == file_name) {
      removed = true;
      continue;
    }
    // A piece met while rebuilt is still empty replaces it, so leading empty pieces fall away.
    if (rebuilt.empty()) {
      rebuilt = piece;
    } else {
      rebuilt += ',';
      rebuilt += piece;
    }
  }
  return rebuilt;
}

std::string ReadLoadedPlugins(const std::string& config_path) {
  return platform::ReadProfileString(config_path, "Settings", "LoadedPlugins", "", kValueBufferSize);
}

platform::Status WriteLoadedPlugins(const std::string& config_path, std::string_view value) {
  return platform::WriteProfileString(config_path, "Settings", "LoadedPlugins", value);
}

}  // namespace kovra::manager
