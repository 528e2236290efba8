// Settings read as data: each section of a settings file is a table of keys, each naming how its
// text is read and the field of a record it fills. A key the file does not have leaves its field
// as it is, so a record's initial values are the settings' defaults, each written once, there.
// Values are normalised as they are read (numbers parsed, switches decided, texts folded), never
// again where they are used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra {

// How a key's text becomes its field's value.
enum class SettingType {
  kText,          // the text as it stands
  kUpperText,     // ASCII letters in capitals, so that users compare without folding
  kSwitch,        // on when the text in capitals is "TRUE"
  kNumber,        // the settings number (platform::ReadSettingNumber)
  kFormNumber,    // the whole number as the administration program writes it (ports)
  kSiteNumber16,  // the site file's 16-bit number (platform::ReadSiteNumber16)
};

template <typename Record>
struct SettingKey {
  const char* key;
  SettingType type;
  std::variant<std::string Record::*, bool Record::*, int32_t Record::*> field;
};

// An INI switch: on when the value in capitals equals "TRUE".
bool IsSwitchOn(std::string_view value);

// The value of key in section of file through the server's 2048-byte buffer; nullopt when missing.
std::optional<std::string> FindSetting(const platform::IniFile& file, std::string_view section,
                                       std::string_view key);

// Fills the fields of record that the table names from section of file.
template <typename Record>
void ReadSettingsSection(const platform::IniFile& file, std::string_view section,
                         std::span<const SettingKey<Record>> table, Record& record) {
  for (const SettingKey<Record>& entry : table) {
    std::optional<std::string> text = FindSetting(file, section, entry.key);
    if (!text) continue;
    std::visit(
        [&](auto field) {
          using Value = std::remove_reference_t<decltype(record.*field)>;
          if constexpr (std::is_same_v<Value, std::string>) {
            record.*field = entry.type == SettingType::kUpperText ? platform::AsciiUpper(*text) : std::move(*text);
          } else if constexpr (std::is_same_v<Value, bool>) {
            record.*field = IsSwitchOn(*text);
          } else if (entry.type == SettingType::kFormNumber) {
            record.*field = platform::ReadFormNumber(*text);
          } else if (entry.type == SettingType::kSiteNumber16) {
            record.*field = platform::ReadSiteNumber16(*text);
          } else {
            record.*field = platform::ReadSettingNumber(*text);
          }
        },
        entry.field);
  }
}

}  // namespace kovra
