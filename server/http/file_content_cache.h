// Small static files (and their gzip copies) kept in memory between requests, so that a request for
// an unchanged file costs one stat of its path instead of open, fstat, read and close.
// Entry point: FileContentCache.
//
// Contract
// - An entry is used only when the path's fresh stat shows the same device, inode, size,
//   modification time and status-change time (nanoseconds) as the file had when its bytes were
//   read; any write, truncation, rename over the path, chmod or touch gives a miss. The answer is
//   therefore what opening and reading the file at that moment would have given.
// - Bytes whose file was modified within kRacyWindowSeconds before they were read are not kept:
//   the file system's clock is coarse (a tick, or whole seconds on some file systems), so a second
//   change within the same tick could otherwise leave every compared field as it was.
// - Only regular files of at most kCachedFileLimit bytes; the total is bounded by the budget given
//   at construction (entries are dropped to make room).
// - Thread-safe; what is returned is immutable and stays valid while the caller holds it.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/files/file_state.h"

namespace kovra {

inline constexpr int64_t kCachedFileLimit = 64 * 1024;

// A kept file: its bytes and the validators every answer with it carries.
struct CachedFile {
  std::string bytes;
  std::string last_modified;  // FormatHttpDate of the modification time
  std::string etag;           // FormETag(path, info)

  // The gzip copy of exactly these bytes, once it has been obtained through its file in WebCache;
  // kept by this object, so it lives as long as self (which must own this object). Read without a
  // lock: every gzip answer of the file asks for it.
  std::shared_ptr<const CachedFile> GzipCopy(const std::shared_ptr<const CachedFile>& self) const {
    const CachedFile* copy = gzip_copy_.load(std::memory_order_acquire);
    return copy ? std::shared_ptr<const CachedFile>(self, copy) : nullptr;
  }
  // The first copy offered is kept; later ones are the same bytes and are dropped.
  void KeepGzipCopy(std::shared_ptr<const CachedFile> copy) const {
    std::call_once(gzip_once_, [&] {
      gzip_owner_ = std::move(copy);
      gzip_copy_.store(gzip_owner_.get(), std::memory_order_release);
    });
  }

 private:
  mutable std::once_flag gzip_once_;
  mutable std::shared_ptr<const CachedFile> gzip_owner_;
  mutable std::atomic<const CachedFile*> gzip_copy_{nullptr};
};
inline constexpr int64_t kRacyWindowSeconds = 3;

class FileContentCache {
 public:
  // racy_window_seconds: files changed within that many seconds before now are not kept.
  explicit FileContentCache(size_t budget_bytes, int64_t racy_window_seconds = kRacyWindowSeconds);
  FileContentCache(const FileContentCache&) = delete;
  FileContentCache& operator=(const FileContentCache&) = delete;

  // The file at path when an entry matches info (a stat of path); nullptr otherwise.
  std::shared_ptr<const CachedFile> Find(const std::string& path, const struct stat& info);

  // Reads the whole regular file open on file (its fstat is info) from offset 0 and keeps the bytes
  // under path when allowed. nullptr when the file is not a regular file within the limit, reads
  // short, or changes while it is read; the caller then sends from the descriptor as usual. The
  // descriptor stays the caller's.
  std::shared_ptr<const CachedFile> Load(const std::string& path, int file, const struct stat& info);

 private:
  struct Entry {
    FileState state;
    std::shared_ptr<const CachedFile> file;
  };
  static constexpr size_t kShardCount = 16;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    size_t bytes = 0;
  };

  Shard& ShardOf(const std::string& path);

  bool ChangedRecently(const struct stat& info) const;

  const size_t shard_budget_;
  const int64_t racy_window_seconds_;
  std::array<Shard, kShardCount> shards_;
};

}  // namespace kovra
