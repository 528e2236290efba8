// The status of the files the server answers from, kept between requests while the kernel's file
// change notifications (inotify) say nothing about them, so that a request for an unchanged file
// needs no stat of its path.
// Entry point: WatchedStatCache.
//
// Contract
// - Stat(path, info) gives what stat(path, info) gives: ok and the status, or failed with stat's
//   error number.
// - Only regular files on local file systems (ext2/3/4, xfs, btrfs, f2fs, tmpfs, overlay) whose path
//   is canonical (absolute, without symbolic links, ".", ".." or repeated "/") are kept; any other
//   path is stat'ed on every call.
// - A kept status is dropped when a notification arrives for the file itself (written, truncated,
//   attributes changed, deleted, moved), for its name in its folder (created, deleted, renamed over,
//   attributes), for the name of any folder on its path in the folder above it, for a watched folder
//   itself, or when the notification queue overflowed. Notifications arrive moments after a change;
//   until one is read, the kept status is served as a stat made just before the change would have.
// - A kept status older than kMaxKeptAgeMs is stat'ed again before it is served, so a change that
//   no notification reports (a mount over the file or a folder on its path, a write through a shared
//   mapping) is seen within that time.
// - Without inotify, beyond max_watches watches or max_entries paths, nothing more is kept.
// - Thread-safe; the notifications are read by a thread of the cache's own.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/status.h"
#include "platform/unique_fd.h"


namespace kovra {

class WatchedStatCache {
 public:
  explicit WatchedStatCache(size_t max_entries = 8192, size_t max_watches = 8192);
  ~WatchedStatCache();
  WatchedStatCache(const WatchedStatCache&) = delete;
  WatchedStatCache& operator=(const WatchedStatCache&) = delete;

  // How long a kept status is served without a stat of its path.
  static constexpr int64_t kMaxKeptAgeMs = 1000;

  platform::Status Stat(const std::string& path, struct stat* info);

  // How many times a relevant notification dropped what was kept (for tests).
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    struct stat info;
    uint64_t generation;  // valid while the cache's generation is still this
    int64_t taken_ms;     // when the status was asked for (coarse monotonic clock)
    bool kept;            // false: a path that is never kept (stat'ed every call)
  };
  static constexpr size_t kShardCount = 16;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
  };
  // What a watch is for: a regular file itself (any event counts), or a folder whose listed names
  // are on a kept path (events naming other entries are ignored).
  struct Interest {
    bool whole = false;
    std::unordered_set<std::string> names;
  };

  Shard& ShardOf(const std::string& path);
  void Remember(const std::string& path, const struct stat& info, uint64_t generation, int64_t taken_ms, bool kept);
  bool Watch(const std::string& path);
  void ReadNotifications();
  bool Relevant(int watch, uint32_t mask, const char* name);

  const size_t shard_limit_;
  const size_t max_watches_;
  std::array<Shard, kShardCount> shards_;
  std::atomic<uint64_t> generation_{1};
  std::mutex watch_mutex_;  // guards interests_; held while watches are added and while events are judged
  std::unordered_map<int, Interest> interests_;
  platform::UniqueFd inotify_;
  platform::UniqueFd stop_;  // an eventfd that ends the reading thread
  std::thread reader_;
};

}  // namespace kovra
