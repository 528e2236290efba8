// The directory listing page: subdirectories first, then files, each group in name order without
// regard to letter case, each row with icon class, link, size and last-write time in UTC.
// Entry points: BuildDirectoryListingPage, LastWriteTimeOfPath, SizeTextOfPath,
// IconClassForExtension, FormatByteSize, ListingTimeText.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/files/file_object.h"

namespace kovra {

// The whole page (UTF-8) for the directory at directory_path, requested as request_path (the
// request's uri_path). Names are shown HTML-escaped (ill-formed UTF-8 as "?") and linked
// percent-encoded, so no file name can inject markup; the request path is HTML-escaped in the
// title, heading and link prefix. Links are made from the path alone: a query ("?q=x") is shown in
// the title but never becomes part of a link. None when the directory cannot be opened (the worker's
// account may not read it): the caller answers as for a file it may not open, not with an empty page.
// Nothing is compressed or sent here.
std::optional<std::string> BuildDirectoryListingPage(std::string directory_path, std::string_view request_path);

// Last-write time in UTC (links followed); 1601-01-01 00:00:00 when it cannot be read.
SystemTime LastWriteTimeOfPath(const std::string& path);
// FormatByteSize of the size (links followed); the text of 0 bytes when it cannot be read.
std::string SizeTextOfPath(const std::string& path);
// The icon class of a file by ExtensionOfPath of its name, compared with letter case.
const char* IconClassForExtension(std::string_view name);

// "N bytes" below 1024, else three significant digits, truncated, with KB, MB, GB, TB, PB or EB
// ("1.30 KB", "22.9 KB", "120 KB"). Negative sizes count as 0. At most 19 characters.
std::string FormatByteSize(int64_t size);
// "YYYY-MM-DD hh:mm:ss".
std::string ListingTimeText(const SystemTime& time);

}  // namespace kovra
