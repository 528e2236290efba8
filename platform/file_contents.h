// Small files read and written whole, so that a reader sees the old contents or the new and never a
// part: service records, unit files, status files. The INI profile functions keep their own writer,
// which also locks the folder, keeps the file's mode and owner and flushes to disk. Also the one
// write-all loop every program and plug-in uses on a descriptor.
//
// Any thread may call these; two writers of one path in one process must not run at once (they share
// the temporary name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace kovra::platform {

// Writes all of bytes to fd, going on after short writes and interrupted calls. Failed with the
// write's error number when a write failed; a write that took nothing fails with ENOSPC. Any
// thread; fd stays open.
Status WriteAll(int fd, std::string_view bytes);
// The same at offset (pwrite), leaving the descriptor's position alone.
Status WriteAllAt(int fd, std::string_view bytes, int64_t offset);

// The file's whole contents. Failed with the system's error number when it cannot be opened or
// read; contents is then empty.
Status ReadFileContents(const std::string& path, std::string& contents);

// Writes contents under a temporary name beside path and renames it into place. Failed with the
// system's error number when anything failed; path is then unchanged and no temporary file is left.
Status ReplaceFileContents(const std::string& path, std::string_view contents);

// Like ReplaceFileContents, but fails with EEXIST, leaving the file alone, when path exists.
Status CreateFileWithContents(const std::string& path, std::string_view contents);

}  // namespace kovra::platform
