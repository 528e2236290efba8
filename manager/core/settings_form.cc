/*
 * Turns the settings page's typed values into checked decimal text and writes them into the
 * Settings section. SettingsFormFrom fills the form from the start-up settings. CheckSettingsForm
 * then rewrites the three number boxes in place and collects the warnings. WriteSettingsForm
 * writes the form as it stands after that check, and only a check that was not refused should be
 * followed by it.
 */
#include "manager/core/settings_form.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

// Upper bound for both Conn and MaxConn; a larger value is replaced by this one rather than
// refused.
constexpr int64_t kConnectionLimit = 30000;
constexpr char kBodyLimitDefault[] = "5000";

// A whole number typed into a box: blanks around it, full-width forms, an optional sign and at least
// one digit, nothing else. Very long numbers saturate (every limit here is far below).
std::optional<int64_t> ReadWholeNumber(const std::string& typed) {
  // Full-width forms become ASCII before trimming, so "０１２" reads as 12.
  const std::string ascii = platform::FullWidthToAscii(typed);
  std::string_view text = platform::TrimBlanksAndTabs(ascii);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once value reaches about a tenth of the int64 maximum, further digits are dropped instead of
    // overflowing; the result stays far above 30000 and the int32 maximum, so the range checks
    // still reject it.
    if (value < std::numeric_limits<int64_t>::max() / 10 - 10) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

struct ConnectionRule {
  // Points at the form field to check, so one routine serves both Conn and MaxConn, each with its
  // own three warnings.
  std::string SettingsForm::*field;
  const char* not_a_number;
  const char* negative;
  const char* too_large;
};

void CheckConnectionCount(SettingsForm& form, const ConnectionRule& rule, SettingsCheck& check) {
  std::string& text = form.*rule.field;
  const std::optional<int64_t> number = ReadWholeNumber(text);
  if (!number) {
    check.warnings.push_back(rule.not_a_number);
    check.refused = true;
  } else if (*number < 0) {
    check.warnings.push_back(rule.negative);
    check.refused = true;
  } else if (*number > kConnectionLimit) {
    check.warnings.push_back(rule.too_large);
    text = std::to_string(kConnectionLimit);
  } else {
    text = std::to_string(*number);
  }
}

void CheckBodyLimit(SettingsForm& form, SettingsCheck& check) {
  const std::optional<int64_t> number = ReadWholeNumber(form.limit_post);
  if (!number) {
    check.warnings.push_back("POST 限制大小必须是整数。");
    check.refused = true;
  } else if (*number <= 0) {
    check.warnings.push_back("POST 限制大小不可为 0 或负值。");
    form.limit_post = kBodyLimitDefault;
  } else if (*number > std::numeric_limits<int32_t>::max()) {
    // The server keeps the limit in a 32-bit number of KiB.
    check.warnings.push_back("POST 限制大小超出范围。");
    check.refused = true;
  } else {
    form.limit_post = std::to_string(*number);
  }
}

const char* SwitchText(bool on) { return on ? "True" : "False"; }

}  // namespace

SettingsForm SettingsFormFrom(const StartupSettings& settings) {
  SettingsForm form;
  form.connections = std::to_string(settings.connections);
  form.max_connections = std::to_string(settings.max_connections);
  form.limit_post = std::to_string(settings.limit_body_size_kib);
  form.server_admin = settings.server_admin;
  form.write_access_log = settings.write_access_log;
  form.enable_gzip = settings.enable_gzip;
  form.directory_listing = settings.directory_listing;
  return form;
}

SettingsCheck CheckSettingsForm(SettingsForm& form) {
  SettingsCheck check;
  CheckConnectionCount(form,
                       {&SettingsForm::connections, "并发连接数必须是整数。", "并发连接数不可为负值。",
                        "并发连接数不应该超过 30000。"},
                       check);
  CheckConnectionCount(form,
                       {&SettingsForm::max_connections, "最大连接数必须是整数。", "最大连接数不可为负值。",
                        "最大连接数不应该超过 30000。"},
                       check);
  CheckBodyLimit(form, check);
  return check;
}

platform::Status WriteSettingsForm(const std::string& config_path, const SettingsForm& form) {
  const std::pair<const char*, std::string> keys[] = {
      {"Conn", form.connections},
      {"LimitBodySize", form.limit_post},
      {"WriteAccessLog", SwitchText(form.write_access_log)},
      {"EnableGZIP", SwitchText(form.enable_gzip)},
      {"ServerAdmin", form.server_admin},
      {"MaxConn", form.max_connections},
      {"DirectoryListing", SwitchText(form.directory_listing)},
  };
  for (const auto& [key, value] : keys) {
    // Keys written before the failing one stay in the file.
    if (platform::Status written = platform::WriteProfileString(config_path, "Settings", key, value); !written.ok()) {
      return written;
    }
  }
  return platform::Status();
}

}  // namespace kovra::manager
