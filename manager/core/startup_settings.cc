/*
 * Fills StartupSettings from the Settings section of a configuration file. Each key the file has
 * overrides the struct's default. Numbers go through AtoiLike, and the three switches are on only
 * for a case-insensitive TRUE.
 */
#include "manager/core/startup_settings.h"

#include <optional>

#include "manager/core/number_text.h"
#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

// The server sees at most 2047 bytes of a value; the page shows (and writes back) what it sees.
constexpr size_t kValueBuffer = 2048;

}  // namespace

// Upper-casing before comparing makes "true" and "True" count as on as well.
bool SettingIsTrue(std::string_view text) { return platform::AsciiUpper(text) == "TRUE"; }

StartupSettings ReadStartupSettings(const std::string& config_path) {
  const platform::IniFile file = platform::IniFile::Read(config_path);
  StartupSettings settings;
  // Every key is read through the same 2048-byte limit, so a longer value arrives cut to what the
  // server itself sees.
  auto read = [&](std::string_view key) { return file.Find("Settings", key, kValueBuffer); };
  // Acting only on a value that is present keeps the struct's default for an absent key, and for
  // an absent file.
  if (std::optional<std::string> value = read("Conn")) settings.connections = AtoiLike(*value);
  if (std::optional<std::string> value = read("MaxConn")) settings.max_connections = AtoiLike(*value);
  if (std::optional<std::string> value = read("LimitBodySize")) settings.limit_body_size_kib = AtoiLike(*value);
  if (std::optional<std::string> value = read("ServerAdmin")) settings.server_admin = std::move(*value);
  if (std::optional<std::string> value = read("WriteAccessLog")) settings.write_access_log = SettingIsTrue(*value);
  if (std::optional<std::string> value = read("EnableGZIP")) settings.enable_gzip = SettingIsTrue(*value);
  if (std::optional<std::string> value = read("DirectoryListing")) settings.directory_listing = SettingIsTrue(*value);
  return settings;
}

}  // namespace kovra::manager
