/*
 * Keeps the MIME map file readable by the server. Reads parse the whole file with the server's
 * rules, single pairs are written and deleted as profile keys, and a file without lines is created
 * whole. Saving in new mode and deleting both parse the file again rather than trusting the
 * editor's copy. Deleting checks the result by counting the matching pairs before and after.
 */
#include "manager/core/mime_map_file.h"

#include "manager/core/ini_entry_rules.h"
#include "platform/file_contents.h"
#include "platform/ini_profile.h"
#include "platform/text_rules.h"

#include <cerrno>

namespace kovra::manager {
namespace {

constexpr std::string_view kHeader = "[MimeTypes]";

}  // namespace

std::string MimeTypesPath(const std::string& program_folder) { return program_folder + "/Config/MimeTypes.ini"; }

MimeFile ReadMimeFile(const std::string& path) {
  std::string bytes;
  // A file that cannot be read is parsed as empty text.
  if (!platform::ReadFileContents(path, bytes).ok()) bytes.clear();
  return platform::ParseMimeMapText(bytes);
}

MimePairRefusal CheckMimePair(std::string_view extension, std::string_view type) {
  // Emptiness is checked first, so an empty extension reports kEmpty even when the type is bad
  // too.
  if (extension.empty() || type.empty()) return MimePairRefusal::kEmpty;
  if (IsUnwritableKeyName(extension)) return MimePairRefusal::kUnwritableExtension;
  // A type may start with ";" or "[" because it is a value, not a key name.
  if (HoldsLineBreak(type) || type.find('=') != std::string_view::npos) return MimePairRefusal::kUnwritableType;
  return MimePairRefusal::kNone;
}

MimeSaveResult SaveMimePair(const std::string& path, std::string_view extension, std::string_view type,
                            bool edit_mode) {
  std::string key(extension);
  if (!edit_mode) {
    const MimeFile current = ReadMimeFile(path);
    if (current.kind == MimeFileKind::kNotMimeMap) return MimeSaveResult::kNotMimeMap;
    if (current.kind == MimeFileKind::kNoLines) {
      std::string bytes(kHeader);
      // Example: "txt" and "text/plain" give "[MimeTypes]\r\ntxt=text/plain".
      bytes.append("\r\n").append(extension).append("=").append(type);
      std::string existing;
      // Only a missing or empty file is written whole; anything that appeared meanwhile is kept.
      const platform::Status read = platform::ReadFileContents(path, existing);
      if (read.ok()) {
        // Bytes here mean the file changed after it was parsed, or holds bytes the parse found no
        // lines in; nothing is written.
        if (!existing.empty()) return MimeSaveResult::kNotMimeMap;
        return platform::ReplaceFileContents(path, bytes).ok() ? MimeSaveResult::kWroteWholeFile
                                                               : MimeSaveResult::kWriteFailed;
      }
      // Only a missing file is created. Any other read error fails without writing.
      if (read.error_number() != ENOENT) return MimeSaveResult::kWriteFailed;
      return platform::CreateFileWithContents(path, bytes).ok() ? MimeSaveResult::kWroteWholeFile
                                                                : MimeSaveResult::kWriteFailed;
    }
    // The first listed match wins. With "HTML" listed, typing "html" writes the key "HTML".
    for (const MimePair& pair : current.pairs) {
      if (platform::EqualsIgnoreAsciiCase(pair.extension, extension)) {
        key = pair.extension;
        break;
      }
    }
  }
  // Edit mode reaches this point with the extension exactly as typed.
  return platform::WriteProfileString(path, kMimeTypesSection, key, type).ok() ? MimeSaveResult::kWroteKey
                                                                          : MimeSaveResult::kWriteFailed;
}

namespace {

// Parses the whole file again on each call and counts every pair equal to extension in any letter
// case.
size_t CountPairsOf(const std::string& path, std::string_view extension) {
  size_t count = 0;
  for (const MimePair& pair : ReadMimeFile(path).pairs) {
    if (platform::EqualsIgnoreAsciiCase(pair.extension, extension)) ++count;
  }
  return count;
}

}  // namespace

platform::Status DeleteMimePair(const std::string& path, std::string_view extension) {
  // The count is taken before the profile deletion so the deletion can be checked afterwards.
  const size_t before = CountPairsOf(path, extension);
  if (platform::Status deleted = platform::DeleteProfileKey(path, kMimeTypesSection, extension); !deleted.ok()) {
    return deleted;
  }
  // A line the profile functions do not see as a key (";x=y" is a remark to them) stays: that is
  // a failure, not a deletion.
  if (before == 0 || CountPairsOf(path, extension) < before) return platform::Status();
  return platform::Status::Failed(EIO, "delete " + std::string(extension) + " from " + path);
}

}  // namespace kovra::manager
