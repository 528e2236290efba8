// INI profile functions: the one reader and writer of every INI file of the system.
//
// Rules (those of the classic profile functions):
// - Section and key names match without regard to ASCII letter case; surrounding blanks and tabs of
//   names are ignored. The first matching section and, inside it, the first matching key win.
// - A value is the text after the first "=", with blanks and tabs at both ends removed and one pair of
//   enclosing double or single quotes removed. Lines whose first non-blank character is ";" are
//   remarks.
// - A line whose first non-blank character is "[" names a section: the text up to "]" (or the end of
//   the line), trimmed. Key lines before the first section belong to none.
// - Lines may end with CR LF or LF; a UTF-8 byte-order mark at the start is skipped; a read never
//   fails on odd spacing or duplicates. Only the first section of a name is seen; a later section of
//   the same name is not merged into it.
// - A value (or the default, which is trimmed of trailing blanks) is cut to buffer_size - 1 bytes,
//   as a caller's buffer of buffer_size bytes would hold it.
// - Writes keep every other byte of the file as it was: a key line is replaced in place (keeping its
//   line end), a new key is inserted after the last line of its section that is neither blank nor a
//   remark (blank and remark lines after it stay below it), a missing section is appended at the end of the file. New lines end with
//   CR LF. Writes and deletes act on the first matching section and key. Folders are never created.
// - Refused, with nothing written: a section, key or value holding CR, LF or NUL; a section holding
//   "]"; a key holding "=", an empty key, and a key starting with ";" or "[" (it would read back as a
//   remark or a section). Section and key names are trimmed of blanks and tabs; the value is written
//   as given.
// - Writes replace the file atomically (temporary file beside it, then rename), so readers never see
//   half a file; a symbolic link is followed and stays in place; the mode (and, for root, the owner)
//   of the file is kept. A file that exists but cannot be read is never replaced: the write fails.
// - Writers in any thread or process using these functions are serialised by a lock on the file's
//   folder, so no write loses another's change.
//
// All functions are safe to call from any thread; a file shared between processes is read whole on
// every call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace kovra::platform {

// One INI file read and parsed once, for a reader of many keys (a program's settings at start-up).
// Lookups give what ReadProfileString would have given at the moment the file was read. Immutable
// after Read: any thread may look up; copies share the parsed contents.
class IniFile {
 public:
  // An empty file: every lookup gives its default.
  IniFile();
  // The file at path; a missing or unreadable file reads as an empty one.
  static IniFile Read(const std::string& path);
  // The file at path, or failed with the system's error number when it is missing (ENOENT), cannot
  // be read (EACCES, say) or is not a regular file (EINVAL).
  static StatusOr<IniFile> TryRead(const std::string& path);

  // The value of key in section with the rules above (cut to buffer_size - 1 bytes); nullopt when
  // the section or the key is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key, size_t buffer_size) const;
  // The value of key in section, or default_value (trimmed of trailing blanks) when it is missing;
  // cut to buffer_size - 1 bytes (buffer_size 0 gives "").
  std::string Value(std::string_view section, std::string_view key, std::string_view default_value,
                    size_t buffer_size) const;
  // The names of every section in file order (duplicates kept).
  std::vector<std::string> SectionNames() const;

 private:
  struct Contents;
  explicit IniFile(std::shared_ptr<const Contents> contents) : contents_(std::move(contents)) {}
  std::shared_ptr<const Contents> contents_;
};

// Reads section/key from the INI file at path. A missing or unreadable file, a missing section or
// key yields default_value; a key with an empty value yields "". The result is cut to buffer_size - 1 bytes (buffer_size 0 gives "").
std::string ReadProfileString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view default_value, size_t buffer_size);

// Writes key=value into section, creating the file, section or key when missing. Failed (EINVAL)
// when the names or value are refused, or with the system's error number when the file cannot be
// written.
Status WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value);

// Deletes the first matching key line of section. Ok when the file is as asked afterwards (also
// when the key was not there); failed when it cannot be written.
Status DeleteProfileKey(const std::string& path, std::string_view section, std::string_view key);

// Deletes the first matching section: its header up to its last key line, remarks between included.
// Same result rule as DeleteProfileKey.
Status DeleteProfileSection(const std::string& path, std::string_view section);

}  // namespace kovra::platform
