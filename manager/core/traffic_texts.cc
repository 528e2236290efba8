#include "manager/core/traffic_texts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "manager/core/byte_size_text.h"
#include "manager/core/file_text.h"
#include "manager/core/number_text.h"
#include "platform/text_rules.h"
#include "platform/unique_fd.h"

namespace kovra::manager {
namespace {

// The writer's layout: 4 MiB, a 64-bit sequence counter in the last 8 bytes, odd while it rewrites,
// and a snapshot text shorter than kSnapshotBytes.
constexpr size_t kFullSize = 4194304;
constexpr size_t kSnapshotBytes = 256;
constexpr int kReadTries = 1000;

std::string CopyText(const char* view, size_t size) { return std::string(view, strnlen(view, size)); }

std::optional<std::string> CopyConsistentText(const char* view) {
  const auto& sequence = *reinterpret_cast<const std::atomic<uint64_t>*>(view + kFullSize - sizeof(uint64_t));
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    const uint64_t before = sequence.load(std::memory_order_acquire);
    if (before % 2 == 0) {
      char copy[kSnapshotBytes];
      std::memcpy(copy, view, sizeof copy);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence.load(std::memory_order_relaxed) == before) return CopyText(copy, sizeof copy);
    }
    sched_yield();
  }
  return std::nullopt;
}

// The plug-in's writer holds a write lock on its whole memory for as long as it lives; a memory nobody
// holds was left behind by a worker that has ended (a killed one never removes its name).
bool HasLiveWriter(int fd) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;  // from 0, length 0: the whole memory
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

constexpr size_t kMaxTrayTipBytes = 62;

// Where the tip item that starts at or after from ends: the next "\r\n" or "; ".
size_t ItemEnd(std::string_view tip, size_t from) { return std::min(tip.find("\r\n", from), tip.find("; ", from)); }

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  if (text.empty()) return fields;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    fields.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return fields;
}

}  // namespace

std::string StatusMemoryName() {
  const char* name = std::getenv("KOVRA_STATUS_MEMORY_NAME");
  return name != nullptr && name[0] != '\0' ? name : kStatusMemoryName;
}

std::optional<std::string> ReadStatusSnapshotText(const std::string& name) {
  const platform::UniqueFd fd(shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid() || !HasLiveWriter(fd.get())) return std::nullopt;
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || status.st_size <= 0) return std::nullopt;
  const size_t size = static_cast<size_t>(status.st_size);
  void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (view == MAP_FAILED) return std::nullopt;
  const char* text = static_cast<const char*>(view);
  std::optional<std::string> result = size == kFullSize ? CopyConsistentText(text) : CopyText(text, size);
  munmap(view, size);
  return result;
}

TrafficTexts TrafficTextsFromSnapshot(const std::optional<std::string>& snapshot) {
  TrafficTexts traffic;
  const std::vector<std::string_view> fields = snapshot ? SplitFields(*snapshot) : std::vector<std::string_view>{};
  if (fields.size() != 5) {
    traffic.up_total = traffic.down_total = "0B";
    traffic.up_rate = traffic.down_rate = "0B/s";
    return traffic;
  }
  traffic.connections = AtoiLike(fields[0]);
  traffic.up_rate = FormatByteSize(AtoiLike(fields[3])) + "/s";
  traffic.down_rate = FormatByteSize(AtoiLike(fields[4])) + "/s";
  traffic.up_total = FormatByteSize(static_cast<double>(Atoi64Like(fields[1])));
  traffic.down_total = FormatByteSize(static_cast<double>(Atoi64Like(fields[2])));
  return traffic;
}

std::string TrafficLineText(const TrafficTexts& traffic) {
  return "上行:  " + traffic.up_rate + " , 下行:  " + traffic.down_rate + "  总计:  " + traffic.up_total + " / " +
         traffic.down_total;
}

std::string RunningTrayTip(const TrafficTexts& traffic) {
  return "柯瓦网站服务器\r\n上行: " + traffic.up_rate + "; 共: " + traffic.up_total + "\r\n下行: " + traffic.down_rate +
         "; 共: " + traffic.down_total;
}

std::string CutTrayTip(std::string_view tip) {
  if (GbkLength(tip) <= kMaxTrayTipBytes) return std::string(tip);
  size_t kept = 0;
  for (size_t end = ItemEnd(tip, 0); end != std::string_view::npos; end = ItemEnd(tip, end + 1)) {
    if (GbkLength(tip.substr(0, end)) > kMaxTrayTipBytes) break;
    kept = end;
  }
  if (kept == 0) {  // whole characters of the first item, as many as fit
    for (size_t end = 1; end <= tip.size() && GbkLength(tip.substr(0, end)) <= kMaxTrayTipBytes; ++end) {
      if (end == tip.size() || !platform::IsUtf8Continuation(tip[end])) kept = end;
    }
  }
  return std::string(tip.substr(0, kept));
}

}  // namespace kovra::manager
