// The status monitor's named shared memory: 4 MiB of POSIX shared memory holding, at offset 0, the
// snapshot text "connections|sent total|received total|sent per second|received per second" and a
// NUL (an empty text until the first counted traffic).
//
// Readers never see a half-written text when they follow the sequence protocol below: the 64-bit
// little-endian counter in the last 8 bytes of the memory is odd while the writer rewrites the text
// and even otherwise; a reader copies the text between two reads of an equal, even counter (with an
// acquire fence before the second read) and tries again otherwise. A reader that ignores the counter
// sees either the old text, an empty text or the new text, except when it reads during the
// microseconds of a rewrite. ReadStatusSnapshot is the protocol's reference reader.
//
// The name outlives a worker that is killed, so the memory also says whether its writer is alive: the
// writer holds an open-file-description write lock (F_OFD_SETLK) on the whole memory for as long as it
// lives, and the system drops that lock when the writer's process ends, however it ends. A reader that
// finds no such lock (F_OFD_GETLK) is looking at figures a gone worker left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace kovra::plugins::status {

inline constexpr const char* kStatusMemoryName = "/KOVRA_PERFORMANCE_STATUS_MONITOR_PLUGIN";
inline constexpr size_t kStatusMemorySize = 4194304;
inline constexpr size_t kSequenceOffset = kStatusMemorySize - sizeof(uint64_t);
// The snapshot text, its NUL included, never reaches this offset.
inline constexpr size_t kMaxSnapshotText = 256;

// The writer's mapping. Not copyable; the mapping and the writer's lock stay until the object is
// destroyed, the name until the next creator removes it. Publish is called from one thread at a time.
class StatusSharedMemory {
 public:
  // Removes a stale memory of that name that this process's account left, then creates it afresh
  // (mode 0644: readable by every account, written by this one), maps it for writing and takes the
  // writer's lock. A memory of that name that another account holds is left alone: failed with
  // EEXIST. Failed with the system's error number (and no text of its own) otherwise.
  static platform::StatusOr<std::unique_ptr<StatusSharedMemory>> Create(const std::string& name);

  StatusSharedMemory(const StatusSharedMemory&) = delete;
  StatusSharedMemory& operator=(const StatusSharedMemory&) = delete;
  ~StatusSharedMemory();

  // Replaces the snapshot text; text is cut to kMaxSnapshotText - 1 bytes.
  void Publish(std::string_view text);

 private:
  StatusSharedMemory(platform::UniqueFd fd, char* view) : fd_(std::move(fd)), view_(view) {}
  platform::UniqueFd fd_;  // kept open: the writer's lock lives as long as this descriptor
  char* view_;
};

// Copies the snapshot text out of a mapped view of at least kStatusMemorySize bytes, following the
// sequence protocol. Empty optional when no consistent copy could be had after many tries.
std::optional<std::string> ReadStatusSnapshot(const char* view);

}  // namespace kovra::plugins::status
