/*
 * Finds or builds the gzip copy of a static file under a name derived from that file's identity.
 * An existing copy on disk is reused when its magic bytes and trailer size fit the source.
 * Otherwise BuildCopy reads the source, compresses it with GzipBytes, writes it under a unique
 * temporary name and renames it into place. The result comes back as a GzipCopy, either ready to
 * read or holding the failure status and error number that GzipCopyErrorLine turns into a log
 * line.
 */
#include "server/http/gzip_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/file_contents.h"
#include "platform/unique_fd.h"
#include "server/http/file_identity.h"

namespace kovra {

namespace {

constexpr size_t kPieceSize = 8192;
constexpr int kGzipWindowBits = 15 + 16;  // zlib's gzip wrapper
constexpr int64_t kGzipHeaderAndTrailer = 18;

// Loops until count bytes have been read, retrying on EINTR. A zero result means end of file, so a
// short file gives false instead of looping forever.
bool ReadExactly(int handle, char* buffer, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t got = pread(handle, buffer, count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got, count -= static_cast<size_t>(got), offset += got;
  }
  return true;
}

// An existing copy that looks whole for a source of source_size bytes, open for reading; an empty
// descriptor when there is none (a copy that cannot be read counts as none: it is built again).
platform::UniqueFd OpenMatchingCopy(const std::string& cache_path, int64_t source_size) {
  // O_NOFOLLOW makes a symbolic link at the cache path fail to open, and that failure is treated
  // the same as having no copy.
  platform::UniqueFd copy(open(cache_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!copy.valid()) return {};
  struct stat status {};
  // Anything shorter than 18 bytes cannot hold a gzip header and trailer, so it is rejected before
  // any read.
  if (fstat(copy.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < kGzipHeaderAndTrailer) {
    return {};
  }
  unsigned char magic[2], trailer_size[4];
  if (!ReadExactly(copy.get(), reinterpret_cast<char*>(magic), sizeof magic, 0) ||
      !ReadExactly(copy.get(), reinterpret_cast<char*>(trailer_size), sizeof trailer_size, status.st_size - 4)) {
    return {};
  }
  // ISIZE is little-endian in the last four bytes. A 70000-byte source (0x11170) stores 70 11 01
  // 00. The top byte is widened to 32 bits before its shift so that the shift stays unsigned.
  const uint32_t stored = trailer_size[0] | trailer_size[1] << 8 | trailer_size[2] << 16 |
                          static_cast<uint32_t>(trailer_size[3]) << 24;
  if (magic[0] != 0x1F || magic[1] != 0x8B || stored != static_cast<uint32_t>(source_size)) return {};
  return copy;
}

GzipCopy Ready(platform::UniqueFd handle) {
  GzipCopy copy;
  copy.status = GzipCopyStatus::kReady;
  // The descriptor moves into the FileObject, and the copy's size is taken from it.
  copy.file.Attach(std::move(handle));
  copy.size = copy.file.GetSize();
  return copy;
}

GzipCopy Failed(GzipCopyStatus status, int error = 0) {
  GzipCopy copy;
  copy.status = status;
  copy.error = error;
  return copy;
}

// mkostemp beside cache_path; a cache folder that has gone (removed by hand or by a cleaner) is
// made again once.
platform::StatusOr<platform::UniqueFd> CreateTemporaryCopy(const std::string& cache_path, std::string& temporary_path) {
  // mkostemp replaces the trailing XXXXXX in place, so the template is written out again before
  // the retry at the second call.
  temporary_path = cache_path + ".tmp.XXXXXX";
  platform::UniqueFd handle(mkostemp(temporary_path.data(), O_CLOEXEC));
  if (handle.valid()) return handle;
  if (errno != ENOENT) return platform::Status::FromErrno("create " + temporary_path);
  const size_t slash = cache_path.rfind('/');
  // A path without a slash, or with its only slash first, has no folder that can be made, so the
  // original ENOENT is reported.
  if (slash == std::string::npos || slash == 0) return platform::Status::Failed(ENOENT, "create " + temporary_path);
  const std::string folder = cache_path.substr(0, slash);
  // EEXIST is accepted because another creator may have made the folder in the meantime. Only the
  // last level is created, so a missing parent still fails the retry.
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return platform::Status::FromErrno("create " + folder);
  temporary_path = cache_path + ".tmp.XXXXXX";
  handle.reset(mkostemp(temporary_path.data(), O_CLOEXEC));
  if (!handle.valid()) return platform::Status::FromErrno("create " + temporary_path);
  return handle;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) { return accept_encoding.find("gzip") != std::string_view::npos; }

std::string GzipCacheFilePath(std::string_view executable_directory, std::string_view file_path,
                              const struct stat& info) {
  std::string path(executable_directory);
  path += "/WebCache/cache_";
  path += Sha256Hex(FileIdentityText(file_path, info));
  return path;
}

std::optional<std::string> GzipBytes(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string result;
  char output[kPieceSize];
  int status = Z_OK;
  // Input goes in pieces of at most kPieceSize bytes (uInt-sized whatever the total), then the
  // stream is finished with empty pieces until zlib reports its end.
  while (status != Z_STREAM_END) {
    // Each pass offers at most 8192 input bytes. Z_FINISH is used only when the piece covers all
    // that remains, so 20000 bytes go in as 8192, 8192 and then 3616 bytes with Z_FINISH.
    const size_t piece = std::min(bytes.size(), kPieceSize);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(piece);
    stream.next_out = reinterpret_cast<Bytef*>(output);
    stream.avail_out = sizeof output;
    status = deflate(&stream, piece == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) {
      deflateEnd(&stream);
      return std::nullopt;
    }
    result.append(output, sizeof output - stream.avail_out);
    // Only the bytes deflate consumed are dropped. Input it left behind because the output buffer
    // filled is offered again on the next pass, and empty input still ends in a complete stream.
    bytes.remove_prefix(piece - stream.avail_in);
  }
  deflateEnd(&stream);
  return result;
}

namespace {

// Builds the copy at cache_path from the source, which read_source fills (false: it read short).
template <typename ReadSource>
GzipCopy BuildCopy(const std::string& cache_path, int64_t source_size, ReadSource read_source) {
  std::string temporary_path;
  platform::StatusOr<platform::UniqueFd> created = CreateTemporaryCopy(cache_path, temporary_path);
  if (!created.ok()) return Failed(GzipCopyStatus::kCreateFailed, created.status().error_number());
  platform::UniqueFd temporary = std::move(created).value();

  // A negative size yields an empty buffer and is never read or compressed, so it ends as
  // kWriteFailed with error 0.
  std::string source(static_cast<size_t>(source_size < 0 ? 0 : source_size), '\0');
  std::optional<std::string> compressed;
  if (source_size >= 0 && read_source(source)) compressed = GzipBytes(source);
  bool written = false;
  int error = 0;  // stays 0 when the source could not be read or compressed
  if (compressed) {
    platform::Status status = platform::WriteAll(temporary.get(), *compressed);
    // The copy is rewound after writing because a kReady copy must be readable from offset 0.
    if (status.ok() && lseek(temporary.get(), 0, SEEK_SET) != 0) status = platform::Status::FromErrno("rewind");
    written = status.ok();
    error = status.error_number();
  }
  if (!written) {
    unlink(temporary_path.c_str());
    return Failed(GzipCopyStatus::kWriteFailed, error);
  }
  // Another creator may have put the same copy in place meanwhile; renaming over it is harmless.
  if (rename(temporary_path.c_str(), cache_path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary_path.c_str());
    return Failed(GzipCopyStatus::kCreateFailed, error);
  }
  // The rename keeps the same file, so the temporary's descriptor now reads the placed copy.
  return Ready(std::move(temporary));
}

}  // namespace

GzipCopy ObtainGzipCopy(const std::string& cache_path, int source_handle, int64_t source_size) {
  // The size limit is checked before any disk access, so a file above kGzipCopyLimit never touches
  // WebCache.
  if (source_size > kGzipCopyLimit) return Failed(GzipCopyStatus::kTooLarge);
  if (platform::UniqueFd existing = OpenMatchingCopy(cache_path, source_size); existing.valid()) {
    return Ready(std::move(existing));
  }
  return BuildCopy(cache_path, source_size, [source_handle](std::string& source) {
    return ReadExactly(source_handle, source.data(), source.size(), 0);
  });
}

GzipCopy ObtainGzipCopy(const std::string& cache_path, std::string_view source_bytes) {
  const auto source_size = static_cast<int64_t>(source_bytes.size());
  if (source_size > kGzipCopyLimit) return Failed(GzipCopyStatus::kTooLarge);
  if (platform::UniqueFd existing = OpenMatchingCopy(cache_path, source_size); existing.valid()) {
    return Ready(std::move(existing));
  }
  return BuildCopy(cache_path, source_size, [source_bytes](std::string& source) {
    // The bytes are copied into the buffer BuildCopy made, whose length is already their size.
    source.assign(source_bytes);
    return true;
  });
}

// Applies the same checks as OpenMatchingCopy, but to bytes held in memory.
bool IsMatchingCopy(std::string_view copy, int64_t source_size) {
  if (static_cast<int64_t>(copy.size()) < kGzipHeaderAndTrailer) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(copy.data());
  const unsigned char* trailer_size = bytes + copy.size() - 4;
  const uint32_t stored = trailer_size[0] | trailer_size[1] << 8 | trailer_size[2] << 16 |
                          static_cast<uint32_t>(trailer_size[3]) << 24;
  return bytes[0] == 0x1F && bytes[1] == 0x8B && stored == static_cast<uint32_t>(source_size);
}

std::string GzipCopyErrorLine(const GzipCopy& copy, const std::string& cache_path) {
  std::string line;
  if (copy.status == GzipCopyStatus::kCreateFailed) {
    line = kGzipCreateErrorLine;
  } else if (copy.status == GzipCopyStatus::kWriteFailed) {
    line = kGzipWriteErrorLine;
  } else {
    return line;
  }
  line += " (";
  // An error number of 0 means the source read short or the compressor failed, so a fixed reason
  // is given instead of strerror.
  line += copy.error != 0 ? std::strerror(copy.error) : "the source could not be read or compressed";
  line += ": ";
  line += cache_path;
  line += ") Files are sent uncompressed meanwhile.";
  return line;
}

}  // namespace kovra
