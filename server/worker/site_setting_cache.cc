#include "server/worker/site_setting_cache.h"

#include <ctime>
#include <utility>

namespace kovra {
namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
         SameTime(a.st_ctim, b.st_ctim);
}

std::string EntryKey(const std::string& path, std::string_view section, std::string_view key) {
  std::string text;
  text.reserve(path.size() + section.size() + key.size() + 2);
  text.append(path).push_back('\0');
  text.append(section).push_back('\0');
  text.append(key);
  return text;
}

}  // namespace

SiteSettingCache::SiteSettingCache(Reader reader, int64_t racy_window_seconds)
    : reader_(std::move(reader)), racy_window_seconds_(racy_window_seconds) {}

bool SiteSettingCache::Matches(const Entry& entry, const struct stat& info) {
  return entry.device == info.st_dev && entry.inode == info.st_ino && entry.size == info.st_size &&
         SameTime(entry.modified, info.st_mtim) && SameTime(entry.changed, info.st_ctim);
}

std::string SiteSettingCache::Read(const std::string& path, std::string_view section, std::string_view key) {
  struct stat before;
  if (stat(path.c_str(), &before) != 0) return reader_(path, section, key);
  std::string entry_key = EntryKey(path, section, key);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = entries_.find(entry_key);
    if (found != entries_.end() && Matches(found->second, before)) return found->second.value;
  }
  std::string value = reader_(path, section, key);
  struct stat after;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = now.tv_sec - before.st_mtim.tv_sec >= racy_window_seconds_ &&
                       now.tv_sec - before.st_ctim.tv_sec >= racy_window_seconds_;
  // Kept only when the file stood still while it was read.
  if (settled && stat(path.c_str(), &after) == 0 && SameFile(before, after)) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(std::move(entry_key), Entry{before.st_dev, before.st_ino, before.st_size,
                                                          before.st_mtim, before.st_ctim, value});
  }
  return value;
}

}  // namespace kovra
