// Rules shared by the site list, the site editor and the new-site wizard: what a site name may be,
// how the port and the other fields are checked, and which site files a Hosts folder holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::manager {

inline constexpr char kSiteSection[] = "VirtualHost";

// The site files of a Hosts folder as the server reads them: regular files (links followed) whose
// name ends in ".ini" in any letter case and has something before it, in byte order of the names.
// A missing folder gives none.
std::vector<std::string> ListSiteFileNames(const std::string& hosts_folder);

// The site's name shown in the list: the file name without its last four characters.
std::string SiteNameOfFile(const std::string& file_name);

// The entry of hosts_folder that the server would take for the site `name`, compared without regard
// to ASCII letter case with name + ".ini" (files of any kind count, since a folder or a second
// spelling of the same name would hide or double the site). Empty when there is none.
std::string FindSiteFile(const std::string& hosts_folder, const std::string& name);

// A site name becomes a file name: one path component, so no "/", not "." or "..", not empty, and
// no line break or NUL (the name also goes into the error log's lines).
bool IsUsableSiteName(std::string_view name);

// A field that an INI value cannot hold: CR, LF or NUL.
bool HasLineBreak(std::string_view text);

// The port as the program reads a typed number, accepted when it names a port the server can
// listen on (1 to 65535); "8080x" reads as 8080.
bool IsUsablePort(std::string_view text);

// text without ASCII blanks and full-width blanks (U+3000) at either end.
std::string_view TrimFormBlanks(std::string_view text);

// What the INI reader returns for a value written as text: blanks and tabs at both ends removed and
// one pair of enclosing quotes dropped. The server compares hosts as read back, so the wizard does too.
std::string ValueAsReadBack(std::string_view text);

}  // namespace kovra::manager
