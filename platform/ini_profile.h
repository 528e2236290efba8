// INI profile functions: the one reader and writer of every INI file of the system.
//
// Rules (those of the classic profile functions):
// - Section and key names match without regard to ASCII letter case; surrounding blanks and tabs of
//   names are ignored. The first matching section and, inside it, the first matching key win.
// - A value is the text after the first "=", with blanks and tabs at both ends removed and one pair of
//   enclosing double or single quotes removed. Lines starting with ";" are comments.
// - Lines may end with CR LF or LF; a read never fails on odd spacing or duplicates.
// - A value (or the default, which is trimmed of trailing blanks) is cut to buffer_size - 1 bytes,
//   as a caller's buffer of buffer_size bytes would hold it.
// - Writes keep every other byte of the file as it was: a key line is replaced in place, a new key is
//   appended at the end of its section, a missing section is appended at the end of the file. New
//   lines end with CR LF. Folders are never created. A section, key or value holding CR or LF (or a
//   section holding "]", a key holding "=") is refused and nothing is written.
// - Writes replace the file atomically (temporary file and rename), so readers never see half a file.
//
// All functions are safe to call from any thread; a file shared between processes is read whole on
// every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform {

// Reads section/key from the INI file at path. A missing file, section or key yields
// default_value. The result is cut to buffer_size - 1 bytes (buffer_size 0 gives "").
std::string ReadProfileString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view default_value, size_t buffer_size);

// The names of every section in file order (duplicates kept); empty when the file is missing.
std::vector<std::string> ReadProfileSectionNames(const std::string& path);

// Writes key=value into section, creating the file, section or key when missing. False when the
// names or value are refused or the file cannot be written.
bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);

// Deletes the first matching key line of section. True when the file is as asked afterwards
// (also when the key was not there); false when it cannot be written.
bool DeleteProfileKey(const std::string& path, std::string_view section, std::string_view key);

// Deletes the first matching section with its keys. Same result rule as DeleteProfileKey.
bool DeleteProfileSection(const std::string& path, std::string_view section);

}  // namespace kovra::platform
