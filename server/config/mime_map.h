// Config/MimeTypes.ini, loaded once by the worker.
#pragma once

#include <string>
#include <vector>

namespace kovra {

struct MimeEntry {
  std::string extension;
  std::string content_type;
};

// In file order, duplicates kept, texts unchanged.
extern std::vector<MimeEntry> g_mime_map;

// Fills g_mime_map from <exe dir>/Config/MimeTypes.ini; a first line other than "[MimeTypes]" gives
// the log line "[Worker] Error loading mime types.\r\n" and an empty map.
void LoadMimeTypes();
// LoadMimeTypes on a given file.
void LoadMimeTypesFile(const std::string& path);
// The same rules on file contents (for tests and the loader).
bool ParseMimeTypes(const std::string& bytes, std::vector<MimeEntry>& map);

}  // namespace kovra
