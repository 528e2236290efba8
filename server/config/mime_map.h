// Config/MimeTypes.ini, loaded once by the worker.
#pragma once

#include <string>
#include <vector>

#include "platform/mime_map_text.h"

namespace kovra {

using MimeEntry = platform::MimeTypePair;

// The map of <exe dir>/Config/MimeTypes.ini (ParseMimeMapText: LF or CR LF line ends): in file order,
// duplicates kept, texts unchanged. A first line other than "[MimeTypes]" gives the log line
// "[Worker] Error loading mime types.\r\n" and an empty map.
std::vector<MimeEntry> LoadMimeTypes();
// LoadMimeTypes on a given file.
std::vector<MimeEntry> LoadMimeTypesFile(const std::string& path);
// The same rules on file contents (for tests and the loader).
bool ParseMimeTypes(const std::string& bytes, std::vector<MimeEntry>& map);

}  // namespace kovra
