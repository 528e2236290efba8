// Config/Kovra.ini [Settings] and the INI reading rules of the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// Reads one value through the profile rules with a 2048-byte buffer (at most 2047 characters).
std::string ReadIniText(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view default_value);
// An INI switch: on when the value in capitals equals "TRUE".
bool IsSwitchOn(std::string_view value);

struct ServerSettings {
  std::string settings_path;  // <exe dir>/Config/Kovra.ini
  int32_t MaxConn = 30000;
  int32_t LimitBodySize = 8192;  // KiB
  bool WriteAccessLog = true;
  // What was wrong with the file (missing, a value out of range and replaced by its default), one
  // error-log line each; read before error.log is open, so the worker writes them at its start.
  std::vector<std::string> problems;
};

struct HostInfo {
  bool EnableGZIP = true;
  std::string ServerAdmin = "webmaster";
  bool DirectoryListing = true;
  std::string upload_prefix;  // <exe dir>/UploadTemp/Kovra_
};

extern ServerSettings g_server_settings;
extern HostInfo g_host_info;

// Start-up step 6: settings path, MaxConn, LimitBodySize, WriteAccessLog. A MaxConn of 0 or below
// and a LimitBodySize below 0 are replaced by their defaults and noted in problems, as is a missing
// settings file.
void ReadCoreSettings(const std::string& executable_directory);
// Start-up step 8: the settings of how requests are answered (EnableGZIP, ServerAdmin,
// DirectoryListing), also from Kovra.ini, and the upload prefix.
void ReadServingSettings(const std::string& executable_directory);

}  // namespace kovra
