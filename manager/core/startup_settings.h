// The [Settings] values the administration program reads at start from Config/Kovra.ini.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "manager/core/version_identity.h"
#include "platform/settings_defaults.h"

namespace kovra::manager {

// The initial values are the defaults of a key the file does not have: the server's own.
struct StartupSettings {
  int32_t connections = platform::kSettingsDefaults.Conn;
  int32_t max_connections = platform::kSettingsDefaults.MaxConn;
  int32_t limit_body_size_kib = platform::kSettingsDefaults.LimitBodySize;
  std::string server_admin = platform::kSettingsDefaults.ServerAdmin;  // the file's bytes as they stand
  bool write_access_log = platform::kSettingsDefaults.WriteAccessLog;
  bool enable_gzip = platform::kSettingsDefaults.EnableGZIP;
  bool directory_listing = platform::kSettingsDefaults.DirectoryListing;
};

// True exactly when text in upper case is "TRUE" ("1" and "yes" are false).
bool SettingIsTrue(std::string_view text);

// Reads section Settings of config_path through the server's 2048-byte buffer; missing keys (or a
// missing file) give the defaults.
StartupSettings ReadStartupSettings(const std::string& config_path);

}  // namespace kovra::manager
