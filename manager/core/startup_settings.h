// The [Settings] values the administration program reads at start from Config/Kovra.ini.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "manager/core/version_identity.h"

namespace kovra::manager {

inline constexpr const char* kDefaultServerAdmin = "webmaster@localhost";

struct StartupSettings {
  int32_t connections = 30000;           // Conn
  int32_t max_connections = 30000;       // MaxConn
  int32_t limit_body_size_kib = 8192;    // LimitBodySize
  std::string server_admin = kDefaultServerAdmin;
  bool write_access_log = true;
  bool enable_gzip = true;
  bool directory_listing = true;
};

// True exactly when text in upper case is "TRUE" ("1" and "yes" are false).
bool SettingIsTrue(std::string_view text);

// Reads section Settings of config_path; missing keys (or a missing file) give the defaults.
StartupSettings ReadStartupSettings(const std::string& config_path);

}  // namespace kovra::manager
