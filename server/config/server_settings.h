// Config/Kovra.ini [Settings] and the INI reading rules of the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_profile.h"
#include "platform/settings_defaults.h"
#include "server/config/settings_table.h"

namespace kovra {

// Reads one value through the profile rules with a 2048-byte buffer (at most 2047 characters).
std::string ReadIniText(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view default_value);
// The same, failed with the system's error number when the file cannot be read (missing included).
platform::StatusOr<std::string> ReadIniTextOfReadableFile(const std::string& path, std::string_view section,
                                                          std::string_view key, std::string_view default_value);
// The initial values are the defaults of a key the file does not have.
struct ServerSettings {
  std::string settings_path;  // <exe dir>/Config/Kovra.ini
  platform::IniFile file;     // the file as step 6 read it, for the sections read later
  std::string file_path;      // the path file was read from
  int32_t MaxConn = platform::kSettingsDefaults.MaxConn;
  int32_t LimitBodySize = platform::kSettingsDefaults.LimitBodySize;  // KiB
  bool WriteAccessLog = platform::kSettingsDefaults.WriteAccessLog;
  std::string LoadedPlugins;  // the plug-ins' list, as written
  // What was wrong with the file (missing, a value out of range and replaced by its default), one
  // error-log line each; read before error.log is open, so the worker writes them at its start.
  std::vector<std::string> problems;
};

struct HostInfo {
  bool EnableGZIP = platform::kSettingsDefaults.EnableGZIP;
  std::string ServerAdmin = platform::kSettingsDefaults.ServerAdmin;
  bool DirectoryListing = platform::kSettingsDefaults.DirectoryListing;
  std::string upload_prefix;  // <exe dir>/UploadTemp/Kovra_
};

// Start-up step 6: reads Kovra.ini into file, then settings path, MaxConn, LimitBodySize,
// WriteAccessLog. A MaxConn of 0 or below and a LimitBodySize below 0 are replaced by their defaults
// and noted in problems, as is a missing settings file.
ServerSettings ReadCoreSettings(const std::string& executable_directory);
// Kovra.ini as start-up read it into settings, or read now when settings_path has been pointed at
// another file.
platform::IniFile SettingsFile(const ServerSettings& settings);
// Lets the kept Kovra.ini go once its last section has been read: it holds the certificates' pass
// phrases, which must not stay in memory for the life of the process.
void ReleaseSettingsFile(ServerSettings& settings);

// Start-up step 8: the settings of how requests are answered (EnableGZIP, ServerAdmin,
// DirectoryListing) from the Kovra.ini that step 6 read into settings, and the upload prefix.
HostInfo ReadServingSettings(const std::string& executable_directory, const ServerSettings& settings);

}  // namespace kovra
