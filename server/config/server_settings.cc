#include "server/config/server_settings.h"

#include <sys/stat.h>

#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra {
namespace {

// Every INI read of the server sees at most 2047 bytes of a value.
constexpr size_t kIniValueBufferSize = 2048;
constexpr char kSettingsSection[] = "Settings";
constexpr int32_t kDefaultMaxConn = 30000;
constexpr int32_t kDefaultLimitBodySize = 8192;

std::string SettingsPath(const std::string& executable_directory) {
  return executable_directory + "/Config/Kovra.ini";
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
  const std::string& path = settings.settings_path;
  settings.problems.clear();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    settings.problems.push_back("[Settings] " + path + " not found: every setting has its default value.");
  }
  const std::string max_connections = ReadIniText(path, kSettingsSection, "MaxConn", "30000");
  settings.MaxConn = platform::ReadSettingNumber(max_connections);
  // 0 or below would refuse every connection without a word.
  if (settings.MaxConn <= 0) {
    settings.problems.push_back("[Settings] Invalid MaxConn \"" + max_connections + "\": using " +
                                std::to_string(kDefaultMaxConn) + ".");
    settings.MaxConn = kDefaultMaxConn;
  }
  const std::string body_limit = ReadIniText(path, kSettingsSection, "LimitBodySize", "8192");
  settings.LimitBodySize = platform::ReadSettingNumber(body_limit);
  // Below 0 would refuse every request with 413.
  if (settings.LimitBodySize < 0) {
    settings.problems.push_back("[Settings] Invalid LimitBodySize \"" + body_limit + "\": using " +
                                std::to_string(kDefaultLimitBodySize) + ".");
    settings.LimitBodySize = kDefaultLimitBodySize;
  }
  settings.WriteAccessLog = ReadSwitch(path, "WriteAccessLog", "True");
}

void ReadServingSettings(const std::string& executable_directory) {
  const std::string path = SettingsPath(executable_directory);
  HostInfo& host = g_host_info;
  host.EnableGZIP = ReadSwitch(path, "EnableGZIP", "True");
  host.ServerAdmin = ReadIniText(path, kSettingsSection, "ServerAdmin", "webmaster");
  host.DirectoryListing = ReadSwitch(path, "DirectoryListing", "True");
  host.upload_prefix = executable_directory + "/UploadTemp/Kovra_";
}

}  // namespace kovra
