#include "server/worker/site_setting_cache.h"

#include <ctime>
#include <utility>

namespace kovra {
namespace {

std::string EntryKey(const std::string& path, std::string_view section, std::string_view key) {
  std::string text;
  text.reserve(path.size() + section.size() + key.size() + 2);
  text.append(path).push_back('\0');
  text.append(section).push_back('\0');
  text.append(key);
  return text;
}

}  // namespace

SiteSettingCache::SiteSettingCache(Reader reader, int64_t racy_window_seconds, WatchedStatCache* statuses)
    : reader_(std::move(reader)), racy_window_seconds_(racy_window_seconds), statuses_(statuses) {}

platform::StatusOr<std::string> SiteSettingCache::Read(const std::string& path, std::string_view section,
                                                       std::string_view key) {
  struct stat before;
  const bool found_file = statuses_ != nullptr ? statuses_->Stat(path, &before).ok() : stat(path.c_str(), &before) == 0;
  if (!found_file) return reader_(path, section, key);
  std::string entry_key = EntryKey(path, section, key);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = entries_.find(entry_key);
    if (found != entries_.end() && found->second.state.Matches(before)) return found->second.value;
  }
  platform::StatusOr<std::string> value = reader_(path, section, key);
  if (!value.ok()) return value;
  struct stat after;
  // Kept only when the file stood still while it was read. The second status is a fresh stat: a kept
  // one could be the same status as before even though the file changed meanwhile.
  if (!ChangedRecently(before, racy_window_seconds_) && stat(path.c_str(), &after) == 0 &&
      SameFileState(before, after)) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(std::move(entry_key), Entry{FileState::Of(before), value.value()});
  }
  return value;
}

}  // namespace kovra
