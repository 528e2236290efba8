#include "server/files/watched_stat_cache.h"

#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

namespace kovra {
namespace {

constexpr uint32_t kFileEvents = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFolderEvents =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

#ifndef F2FS_SUPER_MAGIC
#define F2FS_SUPER_MAGIC 0xF2F52010
#endif

// File systems whose every change goes through this kernel, so inotify reports it.
bool IsLocalFileSystem(const std::string& path) {
  struct statfs info;
  if (statfs(path.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The coarse clock costs no system call and ticks every few milliseconds: plenty for an age of a second.
int64_t CoarseMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool IsCanonical(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr && path == resolved;
}

// stat(path, info) as a Status.
platform::Status StatOf(const std::string& path, struct stat* info) {
  if (stat(path.c_str(), info) == 0) return platform::Status();
  return platform::Status::FromErrno("stat");
}

}  // namespace

WatchedStatCache::WatchedStatCache(size_t max_entries, size_t max_watches)
    : shard_limit_(max_entries / kShardCount + 1), max_watches_(max_watches) {
  inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  stop_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!inotify_.valid() || !stop_.valid()) {
    inotify_.reset();  // nothing is kept without notifications
    return;
  }
  reader_ = std::thread([this] {
    // Named apart from the thread that made the cache, so profiles and /proc tell them apart.
    pthread_setname_np(pthread_self(), "kovra-watch");
    ReadNotifications();
  });
}

WatchedStatCache::~WatchedStatCache() {
  if (reader_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);
    reader_.join();
  }
}

WatchedStatCache::Shard& WatchedStatCache::ShardOf(const std::string& path) {
  return shards_[std::hash<std::string>{}(path) % kShardCount];
}

platform::Status WatchedStatCache::Stat(const std::string& path, struct stat* info) {
  Shard& shard = ShardOf(path);
  const int64_t now_ms = CoarseMilliseconds();
  uint64_t aged_generation = 0;  // of a kept status whose watches stand but whose age has run out
  {
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto found = shard.entries.find(path);
    if (found != shard.entries.end()) {
      if (!found->second.kept) return StatOf(path, info);
      const uint64_t generation = generation_.load(std::memory_order_acquire);
      if (found->second.generation == generation) {
        if (now_ms - found->second.taken_ms < kMaxKeptAgeMs) {
          *info = found->second.info;
          return platform::Status();
        }
        aged_generation = generation;
      }
    }
  }
  // A missing file is asked about afresh every time.
  if (platform::Status found = StatOf(path, info); !found.ok()) return found;
  if (aged_generation != 0) {
    // The watches still stand (no notification came since): only the status is taken anew. A
    // notification after the generation was read drops it as usual.
    if (S_ISREG(info->st_mode)) Remember(path, *info, aged_generation, now_ms, true);
    return platform::Status();
  }
  if (!inotify_.valid() || !S_ISREG(info->st_mode)) return platform::Status();
  if (!IsCanonical(path) || !IsLocalFileSystem(path)) {
    Remember(path, *info, 0, now_ms, false);
    return platform::Status();
  }
  // Watches first, then the status: a change after the watches is reported, one before them is
  // in the status.
  if (!Watch(path)) return platform::Status();
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  struct stat fresh;
  if (stat(path.c_str(), &fresh) != 0 || !S_ISREG(fresh.st_mode)) {
    return platform::Status();  // changed meanwhile: the first answer stands, nothing is kept
  }
  *info = fresh;
  Remember(path, fresh, generation, now_ms, true);
  return platform::Status();
}

void WatchedStatCache::Remember(const std::string& path, const struct stat& info, uint64_t generation,
                                int64_t taken_ms, bool kept) {
  Shard& shard = ShardOf(path);
  std::lock_guard<std::mutex> guard(shard.mutex);
  if (shard.entries.size() >= shard_limit_) shard.entries.clear();
  shard.entries.insert_or_assign(path, Entry{info, generation, taken_ms, kept});
}

// Watches every folder from "/" down to the file's own, each for the one name on the path, and the
// file itself. Under watch_mutex_, so no event is judged before its interest is recorded.
bool WatchedStatCache::Watch(const std::string& path) {
  std::lock_guard<std::mutex> guard(watch_mutex_);
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start + 1);
    const std::string folder = start == 0 ? "/" : path.substr(0, start);
    const std::string name = path.substr(start + 1, slash == std::string::npos ? std::string::npos : slash - start - 1);
    if (interests_.size() >= max_watches_) return false;
    const int watch = inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents);
    if (watch < 0) return false;
    interests_[watch].names.insert(name);
    if (slash == std::string::npos) break;
    start = slash;
  }
  if (interests_.size() >= max_watches_) return false;
  const int watch = inotify_add_watch(inotify_.get(), path.c_str(), kFileEvents);
  if (watch < 0) return false;
  interests_[watch].whole = true;
  return true;
}

bool WatchedStatCache::Relevant(int watch, uint32_t mask, const char* name) {
  if (mask & IN_Q_OVERFLOW) return true;
  auto found = interests_.find(watch);
  if (found == interests_.end()) return false;  // a watch already gone
  if (mask & IN_IGNORED) {
    interests_.erase(found);  // removed by the kernel (deleted, unmounted): added again when needed
    return true;
  }
  if (found->second.whole || name == nullptr || name[0] == '\0') return true;
  return found->second.names.count(name) != 0;
}

void WatchedStatCache::ReadNotifications() {
  alignas(struct inotify_event) char buffer[16384];
  pollfd waits[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  while (true) {
    if (poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0) return;
    if (waits[0].revents == 0) continue;
    while (true) {
      const ssize_t length = read(inotify_.get(), buffer, sizeof buffer);
      if (length <= 0) break;
      bool relevant = false;
      {
        std::lock_guard<std::mutex> guard(watch_mutex_);
        for (ssize_t at = 0; at < length;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
          relevant |= Relevant(event->wd, event->mask, event->len > 0 ? event->name : nullptr);
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
      }
      if (relevant) generation_.fetch_add(1, std::memory_order_acq_rel);
    }
  }
}


}  // namespace kovra
