// The gzip copies of static files kept in WebCache.
// Entry points: AcceptsGzip, GzipCacheFilePath, GzipBytes, ObtainGzipCopy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "server/files/file_object.h"

namespace kovra {

inline constexpr char kGzipCreateErrorLine[] = "[Worker] Error creating gzip cache file.";
inline constexpr char kGzipWriteErrorLine[] = "[Worker] Error writing gzip cache file.";
// Largest file that gets a copy (inclusive).
inline constexpr int64_t kGzipCopyLimit = 1048576;

// True when an Accept-Encoding value holds "gzip" in this letter case anywhere ("x-gzip" counts,
// "GZIP" does not; quality values are not looked at).
bool AcceptsGzip(std::string_view accept_encoding);

// executable_directory + "/WebCache/cache_" + Sha256Hex(FileIdentityText(file_path, info)): the name
// proves which file and which version of it a copy belongs to (path, device, inode, size,
// modification and change times), so no file is ever answered with another's copy.
std::string GzipCacheFilePath(std::string_view executable_directory, std::string_view file_path,
                              const struct stat& info);

// The complete gzip stream (RFC 1952) of bytes; nullopt only when the compressor fails (memory).
std::optional<std::string> GzipBytes(std::string_view bytes);

enum class GzipCopyStatus {
  kReady,         // file holds the copy, open for reading at offset 0
  kTooLarge,      // the source is above kGzipCopyLimit: send it uncompressed
  kCreateFailed,  // the copy could not be created (error): send the file uncompressed
  kWriteFailed,   // the copy could not be written (error): send the file uncompressed
};

struct GzipCopy {
  GzipCopyStatus status = GzipCopyStatus::kCreateFailed;
  FileObject file;   // the copy (kReady only); its GetSize() is the copy's size
  int64_t size = 0;  // the copy's size (kReady only)
  int error = 0;     // the system's error number of a failure, 0 when there is none
};

// The copy at cache_path of the source open on source_handle, whose size at opening was
// source_size. An existing copy is used when it is a gzip stream whose trailer size (ISIZE) equals
// source_size modulo 2^32; otherwise it is rebuilt. A copy is built from exactly source_size bytes
// read from offset 0 (the source's file position is not moved), written under a unique temporary
// name beside cache_path and renamed into place, so no reader sees a partial copy and creators of
// the same copy never fail each other. A source that reads short is not cached (kWriteFailed).
// A missing cache folder (the last level only) is created again. Thread-safe; blocks on file I/O.
GzipCopy ObtainGzipCopy(const std::string& cache_path, int source_handle, int64_t source_size);
// The same for a source whose bytes are in memory.
GzipCopy ObtainGzipCopy(const std::string& cache_path, std::string_view source_bytes);

// The test that an existing copy passes, on bytes in memory: a gzip stream (magic bytes) of at
// least header and trailer size whose trailer size equals source_size modulo 2^32.
bool IsMatchingCopy(std::string_view copy, int64_t source_size);

// The log line of a failed copy ("[Worker] Error creating gzip cache file." or "... writing ...",
// with the system's reason and the path), empty for the other statuses.
std::string GzipCopyErrorLine(const GzipCopy& copy, const std::string& cache_path);

}  // namespace kovra
