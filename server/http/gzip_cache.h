// The gzip copies of static files kept in WebCache, and the hash that names them and forms ETags.
// Entry points: ContentHash, AcceptsGzip, GzipCacheFilePath, GzipFile, ObtainGzipCopy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/files/file_object.h"

namespace kovra {

inline constexpr char kGzipCreateErrorLine[] = "[Worker] Error creating gzip cache file.";
inline constexpr char kGzipWriteErrorLine[] = "[Worker] Error writing gzip cache file.";
// Largest file that gets a copy (inclusive).
inline constexpr int64_t kGzipCopyLimit = 1048576;

// h = 0; for every byte from the last to the first, h = h * 31 + byte + 1 (unsigned byte, 32-bit
// wrap-around); h written as a signed decimal with "m" for the minus sign. "" -> "0", "abc" -> "99267".
std::string ContentHash(std::string_view bytes);

// True when an Accept-Encoding value holds "gzip" in this letter case anywhere ("x-gzip" counts,
// "GZIP" does not; quality values are not looked at).
bool AcceptsGzip(std::string_view accept_encoding);

// executable_directory + "/WebCache/cache_" + ContentHash(file_path) + "_" + ContentHash(last_modified).
std::string GzipCacheFilePath(std::string_view executable_directory, std::string_view file_path,
                              std::string_view last_modified);

// The complete gzip stream (RFC 1952) of bytes; nullopt only when the compressor fails (memory).
std::optional<std::string> GzipFile(std::string_view bytes);

enum class GzipCopyStatus {
  kReady,         // file holds the copy, open for reading at offset 0
  kTooLarge,      // the source is above kGzipCopyLimit: send it uncompressed
  kCreateFailed,  // log kGzipCreateErrorLine, answer 500
  kWriteFailed,   // log kGzipWriteErrorLine, answer 500
};

struct GzipCopy {
  GzipCopyStatus status = GzipCopyStatus::kCreateFailed;
  FileObject file;   // the copy (kReady only); its GetSize() is the copy's size
  int64_t size = 0;  // the copy's size (kReady only)
};

// The copy at cache_path of the source open on source_handle, whose size at opening was
// source_size. An existing copy is used when it is a gzip stream whose trailer size (ISIZE) equals
// source_size modulo 2^32; otherwise it is rebuilt. A copy is built from exactly source_size bytes
// read from offset 0 (the source's file position is not moved), written under a unique temporary
// name beside cache_path and renamed into place, so no reader sees a partial copy and creators of
// the same copy never fail each other. A source that reads short is not cached (kWriteFailed).
// The WebCache folder is not created. Thread-safe; blocks on file I/O.
GzipCopy ObtainGzipCopy(const std::string& cache_path, int source_handle, int64_t source_size);
// The same for a source whose bytes are in memory.
GzipCopy ObtainGzipCopy(const std::string& cache_path, std::string_view source_bytes);

// The test that an existing copy passes, on bytes in memory: a gzip stream (magic bytes) of at
// least header and trailer size whose trailer size equals source_size modulo 2^32.
bool IsMatchingCopy(std::string_view copy, int64_t source_size);

// The log line of a failed status, nullptr for the others.
const char* GzipCopyErrorLine(GzipCopyStatus status);

}  // namespace kovra
