/*
 * Holds the name, port and blank rules used by the site screens, and finds site files in a Hosts
 * folder. Listing goes through FolderEntries, which returns every entry except "." and ".." sorted
 * by bytes. ListSiteFileNames narrows that list to regular .ini files, while FindSiteFile matches
 * any entry.
 */
#include "manager/core/site_rules.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

constexpr std::string_view kFullWidthBlank = "\xE3\x80\x80";

bool HasIniExtension(std::string_view name) {
  // The length must exceed 4, so a file named just ".ini" is not a site file.
  return name.size() > 4 && platform::EqualsIgnoreAsciiCase(name.substr(name.size() - 4), ".ini");
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A missing or unopenable folder yields an empty list.
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> ListSiteFileNames(const std::string& hosts_folder) {
  std::vector<std::string> names;
  for (std::string& name : FolderEntries(hosts_folder)) {
    if (!HasIniExtension(name)) continue;
    struct stat info;
    // stat follows links, and an entry that stat cannot read is skipped.
    if (stat((hosts_folder + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::string SiteNameOfFile(const std::string& file_name) {
  // For example, "Shop.Ini" gives "Shop"; a name under four characters gives "".
  return file_name.size() >= 4 ? file_name.substr(0, file_name.size() - 4) : std::string();
}

std::string FindSiteFile(const std::string& hosts_folder, const std::string& name) {
  const std::string wanted = name + ".ini";
  for (std::string& entry : FolderEntries(hosts_folder)) {
    if (platform::EqualsIgnoreAsciiCase(entry, wanted)) return entry;
  }
  return {};
}

bool IsUsableSiteName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && !HasLineBreak(name);
}

// The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
bool HasLineBreak(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool IsUsablePort(std::string_view text) {
  const int32_t port = platform::ReadFormNumber(text);
  return port >= 1 && port <= 65535;
}

std::string_view TrimFormBlanks(std::string_view text) {
  // Each pass retries both kinds, so an ASCII blank, a full-width blank and another ASCII blank
  // before the text are all removed.
  for (;;) {
    if (text.starts_with(' ')) {
      text.remove_prefix(1);
    } else if (text.starts_with(kFullWidthBlank)) {
      text.remove_prefix(kFullWidthBlank.size());
    } else {
      break;
    }
  }
  for (;;) {
    if (text.ends_with(' ')) {
      text.remove_suffix(1);
    } else if (text.ends_with(kFullWidthBlank)) {
      text.remove_suffix(kFullWidthBlank.size());
    } else {
      break;
    }
  }
  return text;
}

std::string ValueAsReadBack(std::string_view text) {
  std::string_view value = platform::TrimBlanksAndTabs(text);
  // For example, " 'a.com' " gives "a.com"; a lone quote or mismatched ends are kept.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace kovra::manager
