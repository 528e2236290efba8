/*
 * Checks AnswerFileHasRoom against a table: a write fits only if the file stays within
 * kAnswerFileBound and the file system still has at least a tenth of its total bytes free
 * afterwards. A length whose sum with the file size would wrap past UINT64_MAX is refused.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "server/worker/answer_buffer.h"

namespace kovra {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(AnswerFileHasRoom, KeepsTheFileWithinItsBoundAndATenthOfTheFileSystemFree) {
  struct Case {
    const char* what;
    uint64_t file_size, length, free_bytes, total_bytes;
    bool room;
  };
  // With a 64 MiB disk the reserve is disk / 10, so a 1 MiB write with disk / 10 + 1 MiB free
  // leaves exactly the reserve and passes; one byte less free fails.
  const uint64_t disk = 64 * kMiB;
  const Case cases[] = {
      {"an empty file on an empty disk", 0, 64 * 1024, disk, disk, true},
      {"the write leaves exactly a tenth", 0, 1 * kMiB, disk / 10 + 1 * kMiB, disk, true},
      {"the write would leave less than a tenth", 0, 1 * kMiB, disk / 10 + 1 * kMiB - 1, disk, false},
      {"already below the reserve", 0, 1, disk / 20, disk, false},
      {"more than is free", 0, 2 * kMiB, 1 * kMiB, 4 * kMiB, false},
      {"the file reaches its bound exactly", kAnswerFileBound - kMiB, kMiB, 100 * kAnswerFileBound,
       100 * kAnswerFileBound, true},
      {"the file would pass its bound", kAnswerFileBound - kMiB, kMiB + 1, 100 * kAnswerFileBound,
       100 * kAnswerFileBound, false},
      {"a length that would wrap around", 1, UINT64_MAX, UINT64_MAX, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    // The case text is streamed after a failure, so the failing row is named.
    EXPECT_EQ(AnswerFileHasRoom(c.file_size, c.length, c.free_bytes, c.total_bytes), c.room) << c.what;
  }
}

}  // namespace
}  // namespace kovra
