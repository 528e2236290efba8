// Values of site files kept between requests. Plug-ins ask for the same few keys of their site's file
// on every request (the FastCGI client its back end's address and port), and reading the file costs
// an open, fstat, read and close each time; a kept value costs one stat of the path, or none when the
// status comes from a WatchedStatCache that keeps it.
//
// Contract
// - A kept value is used only while the path's status shows the same device, inode, size,
//   modification time and status-change time (nanoseconds) as the file had when the value was read;
//   any write, rename over the path, chmod or touch gives a miss. Without a status cache the status is
//   a fresh stat, so the answer is what reading the file at that moment would have given; with one,
//   it is what that cache gives (see its contract: a change is seen once its notification is read,
//   and at the latest after WatchedStatCache::kMaxKeptAgeMs), so every key of a site file read in
//   one request costs at most one stat between them.
// - Values of a file modified within racy_window_seconds before they were read are not kept: the
//   file system's clock is coarse, so a second change within one tick could leave every compared
//   field as it was.
// - A missing or unreadable file is read through every time; what the reader answers for it (a
//   failure, or the default) is never kept.
// - At most kMaxEntries values are kept; the cache starts afresh when it is full.
// - Thread-safe; the lock is not held while the file is read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/status.h"
#include "server/files/file_state.h"
#include "server/files/watched_stat_cache.h"

namespace kovra {

class SiteSettingCache {
 public:
  // reader: reads key of section in the file at path (with the default the caller wants), or fails
  // when the file cannot be read.
  using Reader = std::function<platform::StatusOr<std::string>(const std::string& path, std::string_view section,
                                                               std::string_view key)>;

  // statuses: where the status of a site file is asked before a kept value is used (not owned; it
  // must outlive the cache); null: a stat of the path on every read.
  explicit SiteSettingCache(Reader reader, int64_t racy_window_seconds = 3, WatchedStatCache* statuses = nullptr);
  SiteSettingCache(const SiteSettingCache&) = delete;
  SiteSettingCache& operator=(const SiteSettingCache&) = delete;

  // What reader(path, section, key) gives now.
  platform::StatusOr<std::string> Read(const std::string& path, std::string_view section, std::string_view key);

  static constexpr size_t kMaxEntries = 256;

 private:
  struct Entry {
    FileState state;
    std::string value;
  };

  Reader reader_;
  const int64_t racy_window_seconds_;
  WatchedStatCache* const statuses_;
  std::mutex mutex_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_;  // path, NUL, section, NUL, key
};

}  // namespace kovra
