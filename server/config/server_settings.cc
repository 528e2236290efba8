#include "server/config/server_settings.h"

#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra {
namespace {

// Every INI read of the server sees at most 2047 bytes of a value.
constexpr size_t kIniValueBufferSize = 2048;
constexpr char kSettingsSection[] = "Settings";

std::string SettingsPath(const std::string& executable_directory) {
  return executable_directory + "/Config/Kovra.ini";
}

int32_t ReadNumber(const std::string& path, std::string_view key, std::string_view default_value) {
  return platform::ReadSettingNumber(ReadIniText(path, kSettingsSection, key, default_value));
}

bool ReadSwitch(const std::string& path, std::string_view key, std::string_view default_value) {
  return IsSwitchOn(ReadIniText(path, kSettingsSection, key, default_value));
}

}  // namespace

ServerSettings g_server_settings;
HostInfo g_host_info;

std::string ReadIniText(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view default_value) {
  return platform::ReadProfileString(path, section, key, default_value, kIniValueBufferSize);
}

bool IsSwitchOn(std::string_view value) { return platform::AsciiUpper(value) == "TRUE"; }

void ReadCoreSettings(const std::string& executable_directory) {
  ServerSettings& settings = g_server_settings;
  settings.settings_path = SettingsPath(executable_directory);
  settings.MaxConn = ReadNumber(settings.settings_path, "MaxConn", "30000");
  settings.LimitBodySize = ReadNumber(settings.settings_path, "LimitBodySize", "8192");
  settings.WriteAccessLog = ReadSwitch(settings.settings_path, "WriteAccessLog", "True");
}

void ReadHostSettings(const std::string& executable_directory) {
  const std::string path = SettingsPath(executable_directory);
  HostInfo& host = g_host_info;
  host.EnableGZIP = ReadSwitch(path, "EnableGZIP", "True");
  host.ServerAdmin = ReadIniText(path, kSettingsSection, "ServerAdmin", "webmaster");
  host.DirectoryListing = ReadSwitch(path, "DirectoryListing", "True");
  host.upload_prefix = executable_directory + "/UploadTemp/Kovra_";
}

}  // namespace kovra
