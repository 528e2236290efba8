#include "plugins/status/status_shared_memory.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kovra::plugins::status {
namespace {

constexpr int kReadTries = 1000;

std::atomic<uint64_t>& SequenceOf(char* view) {
  return *reinterpret_cast<std::atomic<uint64_t>*>(view + kSequenceOffset);
}

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counter is shared between processes");

// A memory of that name left by an earlier worker of this account is removed. One of another account
// is left alone: the memories' folder is everyone's (with the sticky bit), and what runs as root
// removes there only what its own account made, which no other account can rename or replace.
bool RemoveOwnLeftover(const std::string& name) {
  const platform::UniqueFd left(shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat info {};
  if (!left.valid() || fstat(left.get(), &info) != 0 || info.st_uid != geteuid() || !S_ISREG(info.st_mode)) {
    return false;
  }
  return shm_unlink(name.c_str()) == 0;
}

}  // namespace

platform::StatusOr<std::unique_ptr<StatusSharedMemory>> StatusSharedMemory::Create(const std::string& name) {
  // O_EXCL: never opened through a link or as someone else's memory; 0644: the programs' account may
  // read the figures, only the worker writes them.
  const auto create = [&] {
    return platform::UniqueFd(shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  };
  platform::UniqueFd fd = create();
  if (!fd.valid() && errno == EEXIST && RemoveOwnLeftover(name)) fd = create();
  if (!fd.valid()) return platform::Status::FromErrno();
  struct flock writer_lock {};
  writer_lock.l_type = F_WRLCK;
  writer_lock.l_whence = SEEK_SET;  // from 0, length 0: the whole memory
  void* view = MAP_FAILED;
  if (fchmod(fd.get(), 0644) == 0 && ftruncate(fd.get(), static_cast<off_t>(kStatusMemorySize)) == 0 &&
      fcntl(fd.get(), F_OFD_SETLK, &writer_lock) == 0) {
    view = mmap(nullptr, kStatusMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  }
  if (view == MAP_FAILED) {
    const platform::Status failed = platform::Status::FromErrno();
    shm_unlink(name.c_str());
    return failed;
  }
  return std::unique_ptr<StatusSharedMemory>(new StatusSharedMemory(std::move(fd), static_cast<char*>(view)));
}

StatusSharedMemory::~StatusSharedMemory() { munmap(view_, kStatusMemorySize); }

void StatusSharedMemory::Publish(std::string_view text) {
  if (text.size() >= kMaxSnapshotText) text = text.substr(0, kMaxSnapshotText - 1);
  std::atomic<uint64_t>& sequence = SequenceOf(view_);
  const uint64_t start = sequence.load(std::memory_order_relaxed);
  sequence.store(start + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  // The first byte goes last, so a reader that ignores the counter sees an empty text meanwhile.
  std::atomic_ref<char> first(view_[0]);
  first.store('\0', std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  if (!text.empty()) std::memcpy(view_ + 1, text.data() + 1, text.size() - 1);
  view_[text.size()] = '\0';
  std::atomic_thread_fence(std::memory_order_release);
  if (!text.empty()) first.store(text[0], std::memory_order_relaxed);
  sequence.store(start + 2, std::memory_order_release);
}

std::optional<std::string> ReadStatusSnapshot(const char* view) {
  const auto& sequence = *reinterpret_cast<const std::atomic<uint64_t>*>(view + kSequenceOffset);
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    const uint64_t before = sequence.load(std::memory_order_acquire);
    if (before % 2 == 0) {
      char copy[kMaxSnapshotText];
      std::memcpy(copy, view, sizeof copy);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence.load(std::memory_order_relaxed) == before) {
        return std::string(copy, strnlen(copy, sizeof copy));
      }
    }
    sched_yield();
  }
  return std::nullopt;
}

}  // namespace kovra::plugins::status
