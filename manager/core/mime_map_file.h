// Config/MimeTypes.ini as the MIME editor sees it: line 1 "[MimeTypes]", then one "extension=type"
// pair per line. The server reads the file as a whole (not as an INI file), so the list is read with
// the server's own rules (ParseMimeMapText: LF or CR LF line ends); single pairs are written and
// removed with the profile functions, and the whole file is written only when it has no lines at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/mime_map_text.h"
#include "platform/status.h"

namespace kovra::manager {

inline constexpr std::string_view kMimeTypesSection = "MimeTypes";

using MimePair = platform::MimeTypePair;
// kNoLines also stands for a missing or unreadable file.
using MimeFileKind = platform::MimeMapTextKind;
using MimeFile = platform::MimeMapText;

// Program folder + "/Config/MimeTypes.ini".
std::string MimeTypesPath(const std::string& program_folder);

// Reads the file as the server does (ParseMimeMapText).
MimeFile ReadMimeFile(const std::string& path);

// Why a typed pair cannot be saved.
enum class MimePairRefusal {
  kNone,
  kEmpty,              // extension or type empty
  kUnwritableExtension, // "=", a line break, or a leading ";" or "["
  kUnwritableType,     // "=" (the server would split the line in three) or a line break
};
MimePairRefusal CheckMimePair(std::string_view extension, std::string_view type);

enum class MimeSaveResult {
  kWroteWholeFile,  // the file had no lines: written anew as the header and the pair
  kWroteKey,        // the pair's key written into the section
  kNotMimeMap,      // the file has lines but line 1 is not the header: nothing written
  kWriteFailed,
};

// Writes one pair. In new mode the file is read again first: a file without lines is written whole
// ("[MimeTypes]\r\n" + extension + "=" + type, no line end after the pair), a file whose line 1 is not
// the header is left alone, and otherwise the key is written. When the typed extension equals a
// listed one without regard to letter case, the listed spelling is written: the profile write
// replaces that line anyway, and the listed spelling is the one the server already matches. Edit
// mode writes the key directly.
MimeSaveResult SaveMimePair(const std::string& path, std::string_view extension, std::string_view type,
                            bool edit_mode);

// Removes the first key of that name (any letter case) from the section. Failed when the file
// could not be written, or (EIO) when the pair is still there afterwards.
platform::Status DeleteMimePair(const std::string& path, std::string_view extension);

}  // namespace kovra::manager
