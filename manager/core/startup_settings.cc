#include "manager/core/startup_settings.h"

#include "manager/core/number_text.h"
#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

constexpr size_t kValueBuffer = 260;

}  // namespace

bool SettingIsTrue(std::string_view text) { return platform::AsciiUpper(text) == "TRUE"; }

StartupSettings ReadStartupSettings(const std::string& config_path) {
  auto read = [&](std::string_view key, std::string_view fallback) {
    return platform::ReadProfileString(config_path, "Settings", key, fallback, kValueBuffer);
  };
  StartupSettings settings;
  settings.connections = AtoiLike(read("Conn", "30000"));
  settings.max_connections = AtoiLike(read("MaxConn", "30000"));
  settings.limit_body_size_kib = AtoiLike(read("LimitBodySize", "8192"));
  settings.server_admin = read("ServerAdmin", kDefaultServerAdmin);
  settings.write_access_log = SettingIsTrue(read("WriteAccessLog", "True"));
  settings.enable_gzip = SettingIsTrue(read("EnableGZIP", "True"));
  settings.directory_listing = SettingIsTrue(read("DirectoryListing", "True"));
  return settings;
}

}  // namespace kovra::manager
