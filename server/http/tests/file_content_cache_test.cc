#include "server/http/file_content_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "server/http/conditional_range.h"
#include "server/http/tests/temp_folder.h"

namespace kovra {
namespace {

using test_support::TempFolder;

constexpr size_t kBudget = 1 << 20;
constexpr int64_t kNoRacyWindow = 0;

// Sets both file times to seconds since 1970, so that tests control what a change looks like.
void SetModified(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return info;
}

// Opens path, offers it to the cache as the dispatcher does, and returns what Load gave.
std::shared_ptr<const CachedFile> LoadFile(FileContentCache& cache, const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0);
  struct stat info {};
  EXPECT_EQ(fstat(file, &info), 0);
  auto bytes = cache.Load(path, file, info);
  close(file);
  return bytes;
}

TEST(FileContentCache, UnchangedFileIsFoundWithItsBytes) {
  TempFolder folder;
  const std::string path = folder.Write("a.html", "first version");
  SetModified(path, 1000000000);
  FileContentCache cache(kBudget, kNoRacyWindow);

  EXPECT_EQ(cache.Find(path, StatOf(path)), nullptr);
  auto loaded = LoadFile(cache, path);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->bytes, "first version");
  auto found = cache.Find(path, StatOf(path));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->bytes, "first version");
  // The validators are those of the file's modification time and path.
  EXPECT_EQ(found->last_modified, "Sun, 09 Sep 2001 01:46:40 GMT");
  EXPECT_EQ(found->etag, FormETag(path, StatOf(path)));
  EXPECT_EQ(cache.Find(folder / "other.html", StatOf(path)), nullptr);  // keyed by path
}

TEST(FileContentCache, EveryKindOfChangeIsAMiss) {
  const struct {
    const char* name;
    std::function<void(const TempFolder&, const std::string&)> change;
  } cases[] = {
      {"rewritten, same size, other time",
       [](const TempFolder& folder, const std::string& path) {
         folder.Write("a.html", "other version");
         SetModified(path, 1000000001);
       }},
      {"appended, same time",
       [](const TempFolder& folder, const std::string& path) {
         folder.Write("a.html", "first version, longer");
         SetModified(path, 1000000000);
       }},
      {"replaced by rename, same size and time",
       [](const TempFolder& folder, const std::string& path) {
         const std::string replacement = folder.Write("b.html", "other version");
         SetModified(replacement, 1000000000);
         ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.Write("a.html", "first version");
    SetModified(path, 1000000000);
    FileContentCache cache(kBudget, kNoRacyWindow);
    ASSERT_NE(LoadFile(cache, path), nullptr);
    c.change(folder, path);
    EXPECT_EQ(cache.Find(path, StatOf(path)), nullptr);
    // The new bytes replace the old ones once they are read again.
    auto reloaded = LoadFile(cache, path);
    ASSERT_NE(reloaded, nullptr);
    auto found = cache.Find(path, StatOf(path));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->bytes, reloaded->bytes);
    EXPECT_NE(found->bytes, "first version");
  }
}

TEST(FileContentCache, RecentlyChangedFileIsServedButNotKept) {
  TempFolder folder;
  const std::string path = folder.Write("fresh.html", "just written");
  FileContentCache cache(kBudget);  // the default window: the file was changed a moment ago
  auto loaded = LoadFile(cache, path);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->bytes, "just written");
  EXPECT_EQ(cache.Find(path, StatOf(path)), nullptr);
}

TEST(FileContentCache, FilesOutsideTheLimitsAreNotKept) {
  TempFolder folder;
  FileContentCache cache(kBudget, kNoRacyWindow);
  const std::string large = folder.Write("large.bin", std::string(kCachedFileLimit + 1, 'x'));
  SetModified(large, 1000000000);
  EXPECT_EQ(LoadFile(cache, large), nullptr);
  EXPECT_EQ(cache.Find(large, StatOf(large)), nullptr);

  // Larger than one shard's share of a tiny budget: read, but not kept.
  FileContentCache tiny(16 * 8, kNoRacyWindow);
  const std::string small = folder.Write("small.html", std::string(100, 'y'));
  SetModified(small, 1000000000);
  ASSERT_NE(LoadFile(tiny, small), nullptr);
  EXPECT_EQ(tiny.Find(small, StatOf(small)), nullptr);

  // A directory is no file to keep.
  EXPECT_EQ(cache.Find(folder.path(), StatOf(folder.path())), nullptr);
}

TEST(FileContentCache, FileShorterThanItsStatusIsNotReadAsWhole) {
  TempFolder folder;
  const std::string path = folder.Write("short.html", "0123456789");
  SetModified(path, 1000000000);
  FileContentCache cache(kBudget, kNoRacyWindow);
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct stat info {};
  ASSERT_EQ(fstat(file, &info), 0);
  info.st_size += 5;  // as if the file shrank after its status was taken
  EXPECT_EQ(cache.Load(path, file, info), nullptr);
  close(file);
  EXPECT_EQ(cache.Find(path, StatOf(path)), nullptr);
}

}  // namespace
}  // namespace kovra
