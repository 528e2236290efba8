// The settings page's form: the seven [Settings] values as the operator typed them, the rules that
// check them before they are saved, and the write of Config/Kovra.ini.
#pragma once

#include <string>
#include <vector>

#include "manager/core/startup_settings.h"
#include "platform/status.h"

namespace kovra::manager {

struct SettingsForm {
  std::string connections;      // "Conn"
  std::string max_connections;  // "MaxConn"
  std::string server_admin;     // "ServerAdmin", as bytes to write
  std::string limit_post;       // "LimitBodySize", in KiB
  bool write_access_log = true;
  bool enable_gzip = true;
  bool directory_listing = true;
};

// The form as the program fills it at start from the start-up settings (ReadStartupSettings, read
// once): the numbers in decimal, ServerAdmin as the file's bytes, missing keys the server's defaults.
SettingsForm SettingsFormFrom(const StartupSettings& settings);

// What the check found: one warning box per entry, in order. A value above its limit (or a body
// limit of 0 or less) is corrected in the form and saved corrected; a value that is no whole number,
// or one that cannot be corrected, refuses the save: nothing may be written.
struct SettingsCheck {
  std::vector<std::string> warnings;
  bool refused = false;
};

// Checks the three numbers in the order connections, maximum connections, body limit; every check
// runs whatever the earlier ones found. A number is written back in plain decimal (so "+12", "０１２"
// and " 12 " become "12"), which the server reads exactly as the form meant it.
SettingsCheck CheckSettingsForm(SettingsForm& form);

// Writes the seven keys into section Settings of config_path in the order Conn, LimitBodySize,
// WriteAccessLog, EnableGZIP, ServerAdmin, MaxConn, DirectoryListing; the switches as "True" or
// "False". Stops at the first write that fails and returns its failure.
platform::Status WriteSettingsForm(const std::string& config_path, const SettingsForm& form);

}  // namespace kovra::manager
