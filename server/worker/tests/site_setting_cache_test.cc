#include "server/worker/site_setting_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "server/config/server_settings.h"
#include "server/files/watched_stat_cache.h"

namespace kovra {
namespace {

class SiteSettingCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/site_setting_cache_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/Site.ini";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // Counts the reads that reach the file.
  SiteSettingCache::Reader CountingReader() {
    return [this](const std::string& path, std::string_view section, std::string_view key) {
      ++reads_;
      return ReadIniText(path, section, key, "");
    };
  }

  // The value read, or "failed: " and why.
  static std::string Read(SiteSettingCache& cache, const std::string& path, std::string_view section,
                          std::string_view key) {
    const platform::StatusOr<std::string> value = cache.Read(path, section, key);
    return value.ok() ? value.value() : "failed: " + value.status().ToString();
  }

  std::string folder_;
  std::string path_;
  int reads_ = 0;
};

TEST_F(SiteSettingCacheTest, KeptValuesFollowEveryChangeOfTheFile) {
  SiteSettingCache cache(CountingReader(), 0);
  Write(path_, "[FastCGI]\r\nIP=127.0.0.1\r\nPort=9000\r\n");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "127.0.0.1");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "Port"), "9000");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "127.0.0.1");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "Port"), "9000");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "Missing"), "");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "Missing"), "");
  EXPECT_EQ(reads_, 3);

  // Rewritten in place with another length, then replaced by a renamed file.
  Write(path_, "[FastCGI]\r\nIP=10.0.0.1\r\nPort=9001\r\nMissing=now\r\n");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "10.0.0.1");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "Missing"), "now");
  Write(folder_ + "/next.ini", "[FastCGI]\r\nIP=10.0.0.2\r\nPort=9001\r\nMissing=now\r\n");
  ASSERT_EQ(std::rename((folder_ + "/next.ini").c_str(), path_.c_str()), 0);
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "10.0.0.2");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "Port"), "9001");

  // Gone: read through every time, which gives the default.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  reads_ = 0;
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "");
  EXPECT_EQ(reads_, 2);
}

TEST_F(SiteSettingCacheTest, FilesChangedJustBeforeTheReadAreNotKept) {
  SiteSettingCache cache(CountingReader(), 3600);
  Write(path_, "[FastCGI]\r\nIP=a\r\n");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "a");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "a");
  EXPECT_EQ(reads_, 2);
  // A change within the same clock tick keeps size and times: only reading again can see it.
  Write(path_, "[FastCGI]\r\nIP=b\r\n");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "b");
}

TEST_F(SiteSettingCacheTest, FilesAndSectionsAreKeptApart) {
  SiteSettingCache cache(CountingReader(), 0);
  const std::string other = folder_ + "/Other.ini";
  Write(path_, "[FastCGI]\r\nIP=one\r\n[CGI]\r\nIP=two\r\n");
  Write(other, "[FastCGI]\r\nIP=three\r\n");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "one");
    EXPECT_EQ(Read(cache, path_, "CGI", "IP"), "two");
    EXPECT_EQ(Read(cache, other, "FastCGI", "IP"), "three");
  }
  EXPECT_EQ(reads_, 3);
}

// The worker's way: the site file's status comes from the served files' status cache.
TEST_F(SiteSettingCacheTest, ChangesAreSeenThroughTheStatusCache) {
  WatchedStatCache statuses;
  SiteSettingCache cache(CountingReader(), 0, &statuses);
  Write(path_, "[FastCGI]\r\nIP=127.0.0.1\r\nPort=9000\r\n");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "127.0.0.1");
    EXPECT_EQ(Read(cache, path_, "FastCGI", "Port"), "9000");
  }
  EXPECT_EQ(reads_, 2);

  // Seen once the change's notification is read, or at the latest when the kept status is too old.
  struct Change {
    const char* what;
    std::function<void()> make;
    const char* ip;
  } changes[] = {
      {"rewritten", [&] { Write(path_, "[FastCGI]\r\nIP=10.0.0.1\r\nPort=9000\r\n"); }, "10.0.0.1"},
      {"renamed over",
       [&] {
         Write(folder_ + "/next.ini", "[FastCGI]\r\nIP=10.0.0.22\r\n");
         ASSERT_EQ(std::rename((folder_ + "/next.ini").c_str(), path_.c_str()), 0);
       },
       "10.0.0.22"},
      {"deleted", [&] { ASSERT_EQ(unlink(path_.c_str()), 0); }, ""},
  };
  for (const Change& change : changes) {
    change.make();
    std::string ip;
    for (int i = 0; i < 300 && (ip = Read(cache, path_, "FastCGI", "IP")) != change.ip; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ip, change.ip) << change.what;
  }
}

// The worker's reader: a site file that cannot be read is a failure, kept no more than a value of a
// missing file, so the file is read again as soon as it can be.
TEST_F(SiteSettingCacheTest, AFileThatCannotBeReadFailsEachTime) {
  int reads = 0;
  SiteSettingCache cache(
      [&reads](const std::string& path, std::string_view section, std::string_view key) {
        ++reads;
        return ReadIniTextOfReadableFile(path, section, key, "");
      },
      0);
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "failed: read " + path_ + ": No such file or directory");
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);  // stands for any file the reader may not open: stat works
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "failed: read " + path_ + ": Invalid argument");
  }
  EXPECT_EQ(reads, 3);
  ASSERT_EQ(rmdir(path_.c_str()), 0);
  Write(path_, "[FastCGI]\r\nIP=127.0.0.1\r\n");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "IP"), "127.0.0.1");
  EXPECT_EQ(Read(cache, path_, "FastCGI", "Missing"), "");
}

}  // namespace
}  // namespace kovra
