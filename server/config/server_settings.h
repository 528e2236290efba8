// Config/Kovra.ini [Settings] and the INI reading rules of the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
};

struct HostInfo {
  bool EnableGZIP = true;
  std::string ServerAdmin = "webmaster";
  bool DirectoryListing = true;
  std::string upload_prefix;  // <exe dir>/UploadTemp/Kovra_
};

extern ServerSettings g_server_settings;
extern HostInfo g_host_info;

// Start-up step 6: settings path, MaxConn, LimitBodySize, WriteAccessLog.
void ReadCoreSettings(const std::string& executable_directory);
// Start-up step 8: EnableGZIP, ServerAdmin, DirectoryListing, and the upload prefix.
void ReadHostSettings(const std::string& executable_directory);

}  // namespace kovra
