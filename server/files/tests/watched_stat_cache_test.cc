#include "server/files/watched_stat_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "server/files/file_state.h"
#include "platform/tests/allocation_counter.h"
#include "server/files/tests/temp_dir.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The notification comes moments after the change: wait for the cache to drop what it kept.
bool AwaitNewGeneration(const WatchedStatCache& cache, uint64_t before) {
  for (int i = 0; i < 500 && cache.Generation() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cache.Generation() != before;
}

void ExpectSameAsStat(WatchedStatCache& cache, const std::string& path) {
  struct stat expected, got;
  errno = 0;
  const int expected_result = stat(path.c_str(), &expected);
  const int expected_errno = errno;
  const platform::Status status = cache.Stat(path, &got);
  ASSERT_EQ(status.ok(), expected_result == 0) << path;
  if (!status.ok()) {
    EXPECT_EQ(status.error_number(), expected_errno) << path;
    return;
  }
  EXPECT_EQ(got.st_ino, expected.st_ino) << path;
  EXPECT_EQ(got.st_size, expected.st_size) << path;
  EXPECT_EQ(got.st_mode, expected.st_mode) << path;
  EXPECT_EQ(got.st_mtim.tv_sec, expected.st_mtim.tv_sec) << path;
  EXPECT_EQ(got.st_mtim.tv_nsec, expected.st_mtim.tv_nsec) << path;
}

TEST(WatchedStatCacheTest, AnswersAsStatDoes) {
  testing::TempDir dir;
  WatchedStatCache cache;
  WriteFile(dir.File("page.html"), "hello");
  fs::create_directory(dir.File("folder"));
  for (const std::string& path : {dir.File("page.html"), dir.File("folder"), dir.File("missing.html"),
                                  dir.File("page.html/below"), dir.File("folder/../page.html")}) {
    ExpectSameAsStat(cache, path);
    ExpectSameAsStat(cache, path);  // kept or not, the second answer is the same
  }
}

// Every kind of change to a kept file, its name or a folder on its path is seen once its
// notification has arrived.
// A site with several default documents probes each one; a missing one is the common case and
// costs no allocation, whether or not a file beside it is kept.
TEST(WatchedStatCacheTest, AMissingFileIsReportedWithoutAllocating) {
  testing::TempDir dir;
  const std::string kept = dir.File("index.html");
  WriteFile(kept, "home");
  const std::string missing = dir.File("default.htm");
  const std::string missing_folder = dir.File("gone/index.html");
  WatchedStatCache cache;
  struct stat info;
  ASSERT_TRUE(cache.Stat(kept, &info).ok());

  for (int round = 0; round < 2; ++round) {
    testing_support::AllocationCounter counter;
    const platform::Status not_there = cache.Stat(missing, &info);
    const platform::Status no_folder = cache.Stat(missing_folder, &info);
    EXPECT_EQ(counter.count(), 0u) << "round " << round;
    EXPECT_EQ(not_there.error_number(), ENOENT);
    EXPECT_EQ(no_folder.error_number(), ENOENT);
    EXPECT_EQ(not_there.what(), "stat");
  }
}

TEST(WatchedStatCacheTest, ChangesToTheFileItsNameOrItsFoldersDropWhatWasKept) {
  testing::TempDir dir;
  const std::string folder = dir.File("site");
  const std::string page = folder + "/page.html";
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"rewritten", [&] { WriteFile(page, "a longer body"); }},
      {"truncated", [&] { ASSERT_EQ(truncate(page.c_str(), 2), 0); }},
      {"chmod", [&] { fs::permissions(page, fs::perms::owner_read); }},
      {"replaced by rename", [&] {
         WriteFile(folder + "/new.html", "replacement!");
         fs::rename(folder + "/new.html", page);
       }},
      {"deleted", [&] { fs::remove(page); }},
      {"created again", [&] { WriteFile(page, "back"); }},
      {"written through a hard link elsewhere", [&] {
         fs::create_hard_link(page, dir.File("link.html"));
         std::ofstream(dir.File("link.html"), std::ios::app) << " and more";
       }},
      {"its folder renamed and replaced", [&] {
         fs::rename(folder, dir.File("old-site"));
         fs::create_directory(folder);
         WriteFile(page, "a new site");
       }},
  };
  fs::create_directory(folder);
  WriteFile(page, "first");
  WatchedStatCache cache;
  for (const auto& c : cases) {
    struct stat info;
    // Primes the cache; after "deleted" the page is missing, which is an answer too.
    platform::IgnoreFailure(cache.Stat(page, &info));
    platform::IgnoreFailure(cache.Stat(page, &info));
    const uint64_t before = cache.Generation();
    c.change();
    ASSERT_TRUE(AwaitNewGeneration(cache, before)) << c.what;
    ExpectSameAsStat(cache, page);
  }
}

TEST(WatchedStatCacheTest, ChangesToOtherNamesInTheFolderKeepWhatWasKept) {
  testing::TempDir dir;
  WriteFile(dir.File("page.html"), "hello");
  WatchedStatCache cache;
  struct stat info;
  ASSERT_TRUE(cache.Stat(dir.File("page.html"), &info).ok());
  const uint64_t before = cache.Generation();
  WriteFile(dir.File("other.html"), "x");
  fs::remove(dir.File("other.html"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cache.Generation(), before);
  ExpectSameAsStat(cache, dir.File("page.html"));
}

// A write through a shared mapping raises no notification: the kept status is stat'ed again once it
// has aged, so the change is seen all the same.
TEST(WatchedStatCacheTest, ChangesNoNotificationReportsAreSeenOnceTheKeptStatusHasAged) {
  testing::TempDir dir;
  const std::string page = dir.File("page.html");
  WriteFile(page, "hello");
  WatchedStatCache cache;
  struct stat kept;
  ASSERT_TRUE(cache.Stat(page, &kept).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later modification time
  const int file = open(page.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  void* mapped = mmap(nullptr, 5, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  static_cast<char*>(mapped)[0] = 'j';
  struct stat fresh;
  ASSERT_EQ(stat(page.c_str(), &fresh), 0);
  if (SameFileState(kept, fresh)) GTEST_SKIP() << "this file system keeps the times of a mapped write";
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    struct stat got;
    ASSERT_TRUE(cache.Stat(page, &got).ok());
    seen = SameFileState(got, fresh);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  munmap(mapped, 5);
  close(file);
}

// A path through a symbolic link is never kept: its target may change where nothing is watched.
TEST(WatchedStatCacheTest, PathsThroughSymbolicLinksAreAskedAfreshEveryTime) {
  testing::TempDir dir;
  fs::create_directory(dir.File("real"));
  WriteFile(dir.File("real/page.html"), "one");
  fs::create_directory_symlink(dir.File("real"), dir.File("linked"));
  WatchedStatCache cache;
  ExpectSameAsStat(cache, dir.File("linked/page.html"));
  fs::remove(dir.File("linked"));
  fs::create_directory(dir.File("other"));
  WriteFile(dir.File("other/page.html"), "a different file");
  fs::create_directory_symlink(dir.File("other"), dir.File("linked"));
  ExpectSameAsStat(cache, dir.File("linked/page.html"));  // at once, without a notification
}

}  // namespace
}  // namespace kovra
