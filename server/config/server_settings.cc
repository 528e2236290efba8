/*
 * Reads the [Settings] section of Kovra.ini into two records at start-up, and provides the
 * server's INI helpers, which all share one 2048-byte value buffer. ReadCoreSettings checks that
 * the file exists, reads it once into settings.file, fills the core fields through the key table,
 * and replaces out-of-range numbers with defaults, noting each as a problem line.
 * ReadServingSettings and SettingsFile reuse that kept file when its recorded path matches, and
 * read the disk again otherwise. ReleaseSettingsFile empties the kept file, so any later read goes
 * back to the disk.
 */
#include "server/config/server_settings.h"

#include <sys/stat.h>

#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra {
namespace {

// Every INI read of the server sees at most 2047 bytes of a value.
constexpr size_t kIniValueBufferSize = 2048;
constexpr char kSettingsSection[] = "Settings";

// A missing key leaves its field at its default; the range checks come afterwards in
// ReadCoreSettings, because the table only parses values.
constexpr SettingKey<ServerSettings> kCoreSettingKeys[] = {
    {"MaxConn", SettingType::kNumber, &ServerSettings::MaxConn},
    {"LimitBodySize", SettingType::kNumber, &ServerSettings::LimitBodySize},
    {"WriteAccessLog", SettingType::kSwitch, &ServerSettings::WriteAccessLog},
    {"LoadedPlugins", SettingType::kText, &ServerSettings::LoadedPlugins},
};

// These keys come from the same [Settings] section, but they are only read by ReadServingSettings,
// into HostInfo.
constexpr SettingKey<HostInfo> kServingSettingKeys[] = {
    {"EnableGZIP", SettingType::kSwitch, &HostInfo::EnableGZIP},
    {"ServerAdmin", SettingType::kText, &HostInfo::ServerAdmin},
    {"DirectoryListing", SettingType::kSwitch, &HostInfo::DirectoryListing},
};

std::string SettingsPath(const std::string& executable_directory) {
  return executable_directory + "/Config/Kovra.ini";
}

// The value as the file has it, for a problem's line ("" when the key is missing).
std::string WrittenValue(const ServerSettings& settings, std::string_view key) {
  return FindSetting(settings.file, kSettingsSection, key).value_or("");
}

}  // namespace

std::string ReadIniText(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view default_value) {
  return platform::ReadProfileString(path, section, key, default_value, kIniValueBufferSize);
}

platform::StatusOr<std::string> ReadIniTextOfReadableFile(const std::string& path, std::string_view section,
                                                          std::string_view key, std::string_view default_value) {
  // TryRead, unlike the Read used elsewhere here, fails on a missing or unreadable file, and that
  // status is passed straight back to the caller.
  platform::StatusOr<platform::IniFile> file = platform::IniFile::TryRead(path);
  if (!file.ok()) return file.status();
  return file.value().Value(section, key, default_value, kIniValueBufferSize);
}

bool IsSwitchOn(std::string_view value) { return platform::AsciiUpper(value) == "TRUE"; }

std::optional<std::string> FindSetting(const platform::IniFile& file, std::string_view section,
                                       std::string_view key) {
  return file.Find(section, key, kIniValueBufferSize);
}

ServerSettings ReadCoreSettings(const std::string& executable_directory) {
  const ServerSettings defaults;
  ServerSettings settings;
  settings.settings_path = SettingsPath(executable_directory);
  const std::string& path = settings.settings_path;
  struct stat info {};
  // The stat only decides the problem line. Read still runs, and a missing file leaves every field
  // at its default, which is what the NoFile test expects.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    settings.problems.push_back("[Settings] " + path + " not found: every setting has its default value.");
  }
  settings.file = platform::IniFile::Read(path);
  settings.file_path = path;
  ReadSettingsSection<ServerSettings>(settings.file, kSettingsSection, kCoreSettingKeys, settings);
  // 0 or below would refuse every connection without a word.
  if (settings.MaxConn <= 0) {
    // The message quotes the raw text, not the parsed number: with a default of 30000, MaxConn=0
    // gives Invalid MaxConn "0": using 30000.
    settings.problems.push_back("[Settings] Invalid MaxConn \"" + WrittenValue(settings, "MaxConn") +
                                "\": using " + std::to_string(defaults.MaxConn) + ".");
    settings.MaxConn = defaults.MaxConn;
  }
  // Below 0 would refuse every request with 413.
  if (settings.LimitBodySize < 0) {
    settings.problems.push_back("[Settings] Invalid LimitBodySize \"" + WrittenValue(settings, "LimitBodySize") +
                                "\": using " + std::to_string(defaults.LimitBodySize) + ".");
    settings.LimitBodySize = defaults.LimitBodySize;
  }
  return settings;
}

platform::IniFile SettingsFile(const ServerSettings& settings) {
  // Returns a copy either way; the path comparison lets a caller that repointed settings_path get
  // the new file instead of the kept one.
  return settings.file_path == settings.settings_path ? settings.file : platform::IniFile::Read(settings.settings_path);
}

void ReleaseSettingsFile(ServerSettings& settings) {
  // Clearing file_path as well makes the path tests in SettingsFile and ReadServingSettings fail,
  // so both read from disk afterwards.
  settings.file = platform::IniFile();
  settings.file_path.clear();
}

HostInfo ReadServingSettings(const std::string& executable_directory, const ServerSettings& settings) {
  const std::string path = SettingsPath(executable_directory);
  // Same reuse test as SettingsFile, but against the path built here from executable_directory
  // rather than settings_path.
  const platform::IniFile file = settings.file_path == path ? settings.file : platform::IniFile::Read(path);
  HostInfo host;
  ReadSettingsSection<HostInfo>(file, kSettingsSection, kServingSettingKeys, host);
  host.upload_prefix = executable_directory + "/UploadTemp/Kovra_";
  return host;
}

}  // namespace kovra
