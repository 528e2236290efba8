/*
 * Renders a folder as an HTML page. ReadEntries lists and sorts the names. Each entry is turned
 * into a row by Row, which fills kRowTemplate with the shown name, a percent-encoded link, a time
 * from LastWriteTimeOfPath and a size from SizeTextOfPath (or the folder mark). Then the head is
 * filled with title, server name, row count and icon styles, and the rows and kPageEnd follow.
 * Times and sizes come from a separate stat after the folder was read, so an entry removed
 * meanwhile shows 1601-01-01 and "0 bytes".
 */
#include "server/http/directory_listing.h"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text_rules.h"
#include "server/config/process_globals.h"
#include "server/http/ansi_text.h"
#include "server/http/listing_icons.h"
#include "server/http/static_file.h"

namespace kovra {

namespace {

using Substitution = std::pair<std::string_view, std::string_view>;

// Placeholders of the page: "%l" request path, "%sn" server name, "%fs" row count; the icon
// styles are inserted where the template says "%icons".
constexpr std::string_view kPageHead =
    "<!DOCTYPE HTML><html><head><meta charset=\"utf-8\"><meta name=\"generator\" content=\"%sn\">"
    "<title>%l</title><script>function cka(o){var a=o.getElementsByTagName('a');if(a.length>0)a[0].click();}"
    "</script></head><body><style type=\"text/css\">"
    "tr{background:#fff;line-height:1.3}"
    "body{background:#e5e5e5}"
    "a{text-decoration:none}"
    "tbody tr:hover a,tbody tr:hover td{color:#fff;background-color:#444444}"
    "a:hover,tbody tr:hover a:hover{color:orange}"
    ".thd tr{background:#aaaaaa;height:24px;border-bottom:1px solid #777777;line-height:1.4}"
    "#mtb{width:100%;border-collapse:collapse;border-bottom:1px solid #888888;border-right:1px solid #cccccc}"
    "%icons"
    "</style><h3>%l</h3><table id=\"mtb\">"
    "<thead class=\"thd\"><tr><td>&nbsp;&nbsp;名称</td><td>大小</td><td>日期 (UTC)</td></tr></thead>"
    "<tfoot class=\"thd\"><tr><td colspan=\"3\">"
    "<span style=\"float:left;margin-left:10px\">总共: %fs 个对象</span>"
    "<span style=\"float:right;margin-right:10px\">%sn</span></td></tr></tfoot>"
    "<tbody><tr ondblclick=cka(this)><td class='bkrtn'><a href='../'>..返回上一级</a></td><td></td><td></td></tr>";

// Placeholders of a row: "%n" name, "%h" link, "%d" time, "%s" size, "%i" icon class.
constexpr std::string_view kRowTemplate =
    "<tr ondblclick=cka(this)><td class='%i'><a href='%h'>%n</a><td>%s</td><td>%d</td></tr>";

constexpr std::string_view kPageEnd = "</tbody></table></body></html>";

constexpr const char kDirectorySizeText[] = "&lt;DIR&gt;";

struct IconClassEntry {
  std::string_view extension;
  const char* css_class;
};

constexpr IconClassEntry kIconClasses[] = {
    {"css", "bkcss"},
    {"html", "bkhtml"}, {"shtml", "bkhtml"},
    {"java", "bkjava"},
    {"xls", "bkoffice"}, {"ppt", "bkoffice"}, {"doc", "bkoffice"}, {"docx", "bkoffice"}, {"xlsx", "bkoffice"},
    {"pptx", "bkoffice"},
    {"php", "bkphp"},
    {"exe", "bkbinary"}, {"zip", "bkbinary"}, {"7z", "bkbinary"}, {"rar", "bkbinary"}, {"tar", "bkbinary"},
    {"gz", "bkbinary"}, {"bin", "bkbinary"}, {"tgz", "bkbinary"}, {"bz2", "bkbinary"}, {"iso", "bkbinary"},
    {"js", "bkscript"}, {"vbs", "bkscript"},
    {"mp4", "bkmovie"}, {"mov", "bkmovie"}, {"rm", "bkmovie"}, {"rmvb", "bkmovie"}, {"wmv", "bkmovie"},
    {"avi", "bkmovie"}, {"3gp", "bkmovie"}, {"flv", "bkmovie"}, {"mkv", "bkmovie"},
    {"mp3", "bkmusic"}, {"wav", "bkmusic"}, {"ogg", "bkmusic"}, {"wma", "bkmusic"}, {"aac", "bkmusic"},
    {"flac", "bkmusic"},
    {"ico", "bkimage"}, {"png", "bkimage"}, {"bmp", "bkimage"}, {"jpg", "bkimage"}, {"jpeg", "bkimage"},
    {"tiff", "bkimage"}, {"tif", "bkimage"}, {"gif", "bkimage"}, {"jng", "bkimage"}, {"svg", "bkimage"},
};
constexpr const char kDefaultIconClass[] = "bkfile";

constexpr const char* kSizeUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};

// Every placeholder is filled in one pass over the template, so text put in never has its own
// "%..." sequences taken for placeholders.
std::string Fill(std::string_view text, std::initializer_list<Substitution> substitutions) {
  std::string out;
  // The 256 spare bytes are only a first guess. The string grows as needed when the values are
  // longer.
  out.reserve(text.size() + 256);
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '%') {
      // Placeholders are tried in list order and the first match wins. A placeholder that begins
      // another one, as "%s" begins "%sn", must come after the longer one in the same list.
      for (const auto& [placeholder, value] : substitutions) {
        if (text.substr(i).starts_with(placeholder)) {
          out.append(value);
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    // A "%" that starts no placeholder is copied as it is. That is how "width:100%;" in kPageHead
    // survives.
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// Every byte but unreserved URL characters as "%XX" with upper-case digits.
std::string PercentEncode(std::string_view name) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0xF]);
    }
  }
  return out;
}

const std::string& IconStyles() {
  // The text is built once, at the first call. C++ runs a function-local static's initializer once
  // even when callers race.
  static const std::string styles = [] {
    std::string text;
    for (const auto& icon : kListingIcons) {
      text += '.';
      text += icon.css_class;
      text += "{text-indent:30px;background:#fff url(data:image/png;base64,";
      text += icon.png_base64;
      text += ") no-repeat 10px center}";
    }
    return text;
  }();
  return styles;
}

std::string Row(std::string_view name, std::string_view link, std::string_view time, std::string_view size,
                std::string_view icon_class) {
  // The shown name goes through Utf8ToAnsi before HTML escaping, so ill-formed bytes show as "?".
  // The link is still made from the raw bytes, so it reaches the real file.
  const std::string shown = platform::HtmlEscape(Utf8ToAnsi(name));
  return Fill(kRowTemplate, {{"%n", shown}, {"%h", link}, {"%d", time}, {"%s", size}, {"%i", icon_class}});
}

struct Entry {
  std::string name;
  bool is_directory;
};

// Letter case of every Unicode letter, whatever the process's own locale; null when the system has
// no UTF-8 locale (then only ASCII letters are folded).
locale_t UnicodeCaseLocale() {
  // The locale is created once and kept for the life of the process. It is null when "C.UTF-8"
  // cannot be created.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// The key by which names are listed: the name's characters in capitals, compared as numbers, as an
// upper-casing file system orders its directories. A byte that starts no well-formed UTF-8 character
// is kept as a number above every character.
std::u32string NameOrderKey(std::string_view name) {
  const locale_t locale = UnicodeCaseLocale();
  std::u32string key;
  key.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const auto lead = static_cast<unsigned char>(name[i]);
    if (lead < 0x80) {
      // ASCII letters are folded by hand, so their order does not depend on the locale.
      key.push_back(lead >= 'a' && lead <= 'z' ? lead - ('a' - 'A') : lead);
      ++i;
      continue;
    }
    // The length comes from the lead's high bits: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx
    // gives 4. Anything else gives 0, which makes the byte ill-formed.
    const size_t length = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The mask keeps the lead's payload bits: 0x7F >> 2 is 0x1F for two bytes, >> 3 is 0x0F for
    // three, and >> 4 is 0x07 for four.
    char32_t character = lead & (0x7F >> length);
    bool well_formed = length != 0 && i + length <= name.size();
    for (size_t k = 1; well_formed && k < length; ++k) {
      well_formed = platform::IsUtf8Continuation(name[i + k]);
      character = (character << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    }
    if (!well_formed) {
      // 0x110000 + lead lies above every code point. A stray 0xFF gives 0x1100FF, so such a name
      // sorts after any character at that position.
      key.push_back(0x110000 + lead);
      ++i;
      continue;
    }
    key.push_back(locale != nullptr ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(character), locale))
                                    : character);
    i += length;
  }
  return key;
}

// Entries without "." and "..", folders first, then files, each group in name order without regard
// to letter case; names that differ only in case keep a fixed order by their bytes. None when the
// directory cannot be opened.
std::optional<std::vector<Entry>> ReadEntries(const std::string& directory_path) {
  std::vector<Entry> entries;
  DIR* directory = opendir(directory_path.c_str());
  if (directory == nullptr) return std::nullopt;
  while (const dirent* item = readdir(directory)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    bool is_directory = item->d_type == DT_DIR;
    // When the type is unknown or a link, the full path is judged by IsDirectoryPath. This relies
    // on directory_path ending in "/", which BuildDirectoryListingPage ensures.
    if (item->d_type == DT_UNKNOWN || item->d_type == DT_LNK) {
      is_directory = IsDirectoryPath(directory_path + item->d_name);
    }
    entries.push_back({std::string(name), is_directory});
  }
  closedir(directory);
  std::vector<std::pair<std::u32string, Entry>> keyed;
  keyed.reserve(entries.size());
  // Each key is computed once per entry instead of once per comparison in the sort.
  for (Entry& entry : entries) keyed.emplace_back(NameOrderKey(entry.name), std::move(entry));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_directory != b.second.is_directory) return a.second.is_directory;
    if (a.first != b.first) return a.first < b.first;
    // Folders come before files, then keys decide. When two names differ only in case, their raw
    // bytes break the tie, so "A" (0x41) always precedes "a" (0x61).
    return a.second.name < b.second.name;
  });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
  return entries;
}

}  // namespace

std::string FormatByteSize(int64_t size) {
  if (size < 0) size = 0;
  char text[32];
  if (size < 1024) {
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(size));
    return text;
  }
  size_t unit = 0;
  // The 128-bit divisor keeps divisor * 1024 from overflowing when the loop checks past the EB
  // unit.
  unsigned __int128 divisor = 1024;
  // Example: 1536 is not below 1024, and 1536 is below 1024 * 1024, so the unit stays KB.
  while (unit + 1 < std::size(kSizeUnits) && static_cast<unsigned __int128>(size) >= divisor * 1024) {
    divisor *= 1024;
    ++unit;
  }
  const auto whole = static_cast<unsigned long long>(size / divisor);
  // Keeps about three significant digits, cut rather than rounded. For 1536: whole is 1, decimals
  // is 2, scaled = 1536 * 100 / 1024 = 150, and the text is "1.50 KB".
  const int decimals = whole < 10 ? 2 : whole < 100 ? 1 : 0;
  const unsigned scale = decimals == 2 ? 100 : decimals == 1 ? 10 : 1;
  const auto scaled = static_cast<unsigned long long>(static_cast<unsigned __int128>(size) * scale / divisor);
  if (decimals == 0) {
    std::snprintf(text, sizeof text, "%llu %s", scaled, kSizeUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%llu.%0*llu %s", scaled / scale, decimals, scaled % scale, kSizeUnits[unit]);
  }
  return text;
}

std::string ListingTimeText(const SystemTime& time) {
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", time.year, time.month, time.day, time.hour,
                time.minute, time.second);
  return text;
}

SystemTime LastWriteTimeOfPath(const std::string& path) {
  // This date is what a failed stat leaves in the row.
  SystemTime time{.year = 1601, .month = 1, .day_of_week = 1, .day = 1};
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) FileTimeToSystemTime(status.st_mtim, time);
  return time;
}

std::string SizeTextOfPath(const std::string& path) {
  struct stat status {};
  return FormatByteSize(stat(path.c_str(), &status) == 0 ? status.st_size : 0);
}

const char* IconClassForExtension(std::string_view name) {
  const std::string extension = ExtensionOfPath(name);
  for (const auto& entry : kIconClasses) {
    if (entry.extension == extension) return entry.css_class;
  }
  return kDefaultIconClass;
}

std::optional<std::string> BuildDirectoryListingPage(std::string directory_path, std::string_view request_path) {
  // The trailing "/" lets entry names be appended directly to the path.
  if (directory_path.empty() || directory_path.back() != '/') directory_path += '/';
  const std::string_view path_part = request_path.substr(0, request_path.find('?'));
  // When the request path has no trailing "/", relative links would resolve against its parent. So
  // each link is prefixed with the path: "/docs" gives "/docs/a.txt". With a trailing "/" the bare
  // name is enough.
  const std::string link_prefix = path_part.ends_with('/') ? "" : platform::HtmlEscape(path_part) + "/";
  const std::optional<std::vector<Entry>> read = ReadEntries(directory_path);
  if (!read) return std::nullopt;
  const std::vector<Entry>& entries = *read;

  std::string rows;
  size_t count = 0;
  for (const auto& entry : entries) {
    if (!entry.is_directory) continue;
    // A folder's time is taken with a trailing "/" on its path. Folders get the fixed
    // "&lt;DIR&gt;" size and the "bkdir" class.
    const std::string time = ListingTimeText(LastWriteTimeOfPath(directory_path + entry.name + "/"));
    rows += Row(entry.name, link_prefix + PercentEncode(entry.name) + "/", time, kDirectorySizeText, "bkdir");
    ++count;
  }
  for (const auto& entry : entries) {
    if (entry.is_directory) continue;
    const std::string full_path = directory_path + entry.name;
    rows += Row(entry.name, link_prefix + PercentEncode(entry.name), ListingTimeText(LastWriteTimeOfPath(full_path)),
                SizeTextOfPath(full_path), IconClassForExtension(entry.name));
    ++count;
  }

  // The title and heading show the whole request path, query included, escaped for HTML. The links
  // use only the part before "?".
  const std::string title = platform::HtmlEscape(request_path);
  const std::string count_text = std::to_string(count);
  std::string page =
      Fill(kPageHead, {{"%l", title}, {"%sn", kServerDisplayName}, {"%fs", count_text}, {"%icons", IconStyles()}});
  page += rows;
  page += kPageEnd;
  return AnsiToUtf8(page);
}

}  // namespace kovra
