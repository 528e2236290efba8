/*
 * Loads the extension-to-content-type pairs of MimeTypes.ini beside the executable. The loader
 * opens and reads the whole file, the parser hands the bytes to the platform reader, and a failed
 * read or a rejected first line is logged once.
 */
#include "server/config/mime_map.h"

#include <utility>

#include "platform/mime_map_text.h"
#include "platform/process_paths.h"
#include "server/files/file_object.h"
#include "server/log/error_log.h"

namespace kovra {

bool ParseMimeTypes(const std::string& bytes, std::vector<MimeEntry>& map) {
  platform::MimeMapText text = platform::ParseMimeMapText(bytes);
  map = std::move(text.pairs);
  // map is overwritten before the verdict is known, so its earlier contents are gone whatever the
  // result.
  return text.kind != platform::MimeMapTextKind::kNotMimeMap;
}

std::vector<MimeEntry> LoadMimeTypes() { return LoadMimeTypesFile(platform::ExecutableDirectory() + "/Config/MimeTypes.ini"); }

// A missing file gives an empty map without a log line.
std::vector<MimeEntry> LoadMimeTypesFile(const std::string& path) {
  std::vector<MimeEntry> map;
  FileObject file;
  if (!file.Open(path, 1, 1).ok()) return map;
  const platform::StatusOr<std::string> text = file.Read(file.GetSize());
  if (!text.ok() || !ParseMimeTypes(text.value(), map))
    WriteErrorLog("[Worker] Error loading mime types.\r\n");
  return map;
}

}  // namespace kovra
