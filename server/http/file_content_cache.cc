/*
 * Keeps the bytes of small regular files in sixteen mutex-guarded shards keyed by path, each
 * limited to an equal share of the budget. Find answers from an entry only when the FileState
 * recorded with it matches a fresh stat of the path. Load reads the file through the caller's
 * descriptor and returns the bytes whenever the read succeeds, but stores them only after a second
 * fstat shows the file did not change and its times are outside the racy window.
 */
#include "server/http/file_content_cache.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>

#include "server/http/conditional_range.h"
#include "server/http/http_date.h"

namespace kovra {

FileContentCache::FileContentCache(size_t budget_bytes, int64_t racy_window_seconds)
    : shard_budget_(budget_bytes / kShardCount), racy_window_seconds_(racy_window_seconds) {}

bool FileContentCache::ChangedRecently(const struct stat& info) const {
  return kovra::ChangedRecently(info, racy_window_seconds_);
}

FileContentCache::Shard& FileContentCache::ShardOf(const std::string& path) {
  // A given path always hashes to the same shard, so its entry and that shard's byte total are
  // always guarded by the same mutex.
  return shards_[std::hash<std::string>{}(path) % kShardCount];
}

std::shared_ptr<const CachedFile> FileContentCache::Find(const std::string& path, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_size > kCachedFileLimit) return nullptr;
  Shard& shard = ShardOf(path);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto found = shard.entries.find(path);
  if (found == shard.entries.end() || !found->second.state.Matches(info)) return nullptr;
  return found->second.file;
}

std::shared_ptr<const CachedFile> FileContentCache::Load(const std::string& path, int file, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_size < 0 || info.st_size > kCachedFileLimit) return nullptr;
  auto loaded = std::make_shared<CachedFile>();
  std::string& bytes = loaded->bytes;
  bytes.resize(static_cast<size_t>(info.st_size));
  size_t have = 0;
  while (have < bytes.size()) {
    // pread at an explicit offset leaves the descriptor's file position where the caller had it; a
    // zero result means the file ended before its stat size, which counts as a failed load.
    const ssize_t got = pread(file, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    have += static_cast<size_t>(got);
  }
  loaded->last_modified = FormatHttpDate(info.st_mtim.tv_sec);
  loaded->etag = FormETag(path, info);
  // Kept only when nothing moved while it was read and its times are old enough to be trusted.
  struct stat after {};
  if (ChangedRecently(info) || fstat(file, &after) != 0 || !SameFileState(info, after)) return loaded;

  Shard& shard = ShardOf(path);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto found = shard.entries.find(path);
  // Any older entry for the path is removed first, so its bytes leave the shard total before the
  // space check below.
  if (found != shard.entries.end()) {
    shard.bytes -= found->second.file->bytes.size();
    shard.entries.erase(found);
  }
  // A file larger than the whole shard share is handed back without being kept, rather than
  // evicting everything for nothing.
  if (bytes.size() > shard_budget_) return loaded;
  // Room is made by dropping whatever entries come first; the files stay on disk.
  while (shard.bytes + bytes.size() > shard_budget_ && !shard.entries.empty()) {
    auto victim = shard.entries.begin();
    shard.bytes -= victim->second.file->bytes.size();
    shard.entries.erase(victim);
  }
  shard.entries.emplace(path, Entry{FileState::Of(info), loaded});
  shard.bytes += bytes.size();
  return loaded;
}


}  // namespace kovra
