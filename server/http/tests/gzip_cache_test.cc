/*
 * Tests gzip copies of served files: their cache file names, the Accept-Encoding check,
 * compression in memory, and ObtainGzipCopy, which writes a copy into the WebCache folder or
 * reuses one that passes its check. Streams are verified by inflating them with zlib. A fixture
 * gives each test a temporary folder holding an empty WebCache folder and closes every source
 * handle it opened. The cases cover reuse against rebuild of stale copies, the size limit, short
 * reads, a missing or blocked cache folder, and eight threads creating the same copy at once.
 */
#include "server/http/gzip_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/http/file_identity.h"
#include "server/http/tests/temp_folder.h"

namespace kovra {
namespace {

// The bytes of a gzip stream, or "<bad stream>" when it is not one complete gzip member.
std::string Gunzip(const std::string& stream) {
  z_stream z{};
  // A window of 15 plus 16 makes zlib accept only a gzip header and trailer, not a raw zlib
  // stream.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<bad stream>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    // Each pass drains up to 16 KiB of output; the loop ends on Z_STREAM_END or on any error, such
    // as running out of input in the middle of a stream.
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  // Bytes left over after the end, such as a second member or trailing junk, also make the stream
  // bad.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<bad stream>";
}

std::string ReadAll(int handle) {
  std::string bytes;
  char buffer[65536];
  off_t offset = 0;
  // pread reads by offset from 0 and never moves the handle's own position.
  for (ssize_t got; (got = pread(handle, buffer, sizeof buffer, offset)) > 0; offset += got) bytes.append(buffer, got);
  return bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SampleBytes(size_t size) {  // half text, half noise: compressible but not trivially
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  // Alternates 4096-byte blocks of repeated text and seeded random bytes; the fixed seed 7 gives
  // every run the same input.
  for (size_t i = 0; i < size; ++i) bytes[i] = (i / 4096) % 2 ? static_cast<char>(random()) : "kovra "[i % 6];
  return bytes;
}

class GzipCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(folder_ / "WebCache"); }

  struct Source {
    std::string path;
    int handle;
    int64_t size;
  };
  Source MakeSource(const std::string& bytes) {
    // The handle is opened once Write returns the path and recorded for TearDown, so a failed
    // assertion does not leave it open.
    Source source{folder_.Write("source.bin", bytes), -1, static_cast<int64_t>(bytes.size())};
    source.handle = open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
    handles_.push_back(source.handle);
    return source;
  }
  std::string CachePath() const {
    struct stat info {};
    // The name is derived from this fixed size and time, not from the real source's status, so
    // every call within a test names the same file.
    info.st_size = 5000;
    info.st_mtim.tv_sec = 1704067200;
    return GzipCacheFilePath(folder_.path(), "/site/source.bin", info);
  }
  size_t CacheFolderEntries() const {
    size_t count = 0;
    // Counts every entry of WebCache, so a temporary file left behind by a write would raise the
    // count.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_ / "WebCache")) ++count;
    return count;
  }
  void TearDown() override {
    for (const int handle : handles_) close(handle);
  }

  test_support::TempFolder folder_;
  std::vector<int> handles_;
};

TEST(GzipCacheFilePath, NameProvesPathAndVersion) {
  struct stat info {};
  info.st_size = 6;
  info.st_mtim.tv_sec = 1700000000;
  // "aA.txt" and "BB.txt" of one size and time once shared a copy (their 31-based hashes collide).
  const std::string a = GzipCacheFilePath("/opt/kovra", "/srv/www/aA.txt", info);
  // The name is "cache_" plus the SHA-256 hex of FileIdentityText, so two paths of equal size and
  // time still get separate copies.
  EXPECT_EQ(a, "/opt/kovra/WebCache/cache_" + Sha256Hex(FileIdentityText("/srv/www/aA.txt", info)));
  EXPECT_NE(a, GzipCacheFilePath("/opt/kovra", "/srv/www/BB.txt", info));
  struct stat changed = info;
  changed.st_mtim.tv_nsec = 1;
  // Nanoseconds of the modification time are part of the identity too.
  EXPECT_NE(a, GzipCacheFilePath("/opt/kovra", "/srv/www/aA.txt", changed));
  changed = info;
  changed.st_ino = 2;  // replaced by another file of the same size and time
  EXPECT_NE(a, GzipCacheFilePath("/opt/kovra", "/srv/www/aA.txt", changed));
  changed = info;
  changed.st_ctim.tv_sec = 1;  // rewritten in place, its time put back
  EXPECT_NE(a, GzipCacheFilePath("/opt/kovra", "/srv/www/aA.txt", changed));
}

TEST(AcceptsGzip, ExactLetterCaseAnywhere) {
  const struct {
    std::string value;
    bool accepts;
  } cases[] = {{"gzip, deflate", true}, {"x-gzip", true}, {"deflate;q=1, gzip;q=0", true},
               {"GZIP", false},         {"deflate", false}, {"", false}};
  // A plain, case-sensitive substring search: "x-gzip" counts, "GZIP" does not, and a q value of 0
  // is not read.
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.accepts) << c.value;
}

TEST(GzipBytes, RoundTripsAnySize) {
  // Sizes include zero, one byte, both sides of 8192 and a full MiB.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{100000}, size_t{1048576}}) {
    const std::string bytes = SampleBytes(size);
    const auto compressed = GzipBytes(bytes);
    ASSERT_TRUE(compressed.has_value()) << size;
    // 18 bytes is the smallest gzip member, a 10-byte header plus an 8-byte trailer, so even empty
    // input must give a complete stream.
    ASSERT_GE(compressed->size(), 18u);
    EXPECT_EQ(compressed->substr(0, 2), "\x1f\x8b") << size;
    EXPECT_EQ(Gunzip(*compressed), bytes) << size;
  }
}

TEST_F(GzipCopyTest, CreatesAWholeCopyAndLeavesNoTemporaryFile) {
  const std::string bytes = SampleBytes(kGzipCopyLimit);
  const Source source = MakeSource(bytes);
  // The source's position is moved to 123 to show that building the copy neither depends on it nor
  // changes it.
  ASSERT_EQ(lseek(source.handle, 123, SEEK_SET), 123);

  GzipCopy copy = ObtainGzipCopy(CachePath(), source.handle, source.size);
  ASSERT_EQ(copy.status, GzipCopyStatus::kReady);
  ASSERT_TRUE(copy.file.IsOpen());
  EXPECT_EQ(lseek(source.handle, 0, SEEK_CUR), 123);  // the source's position is left alone
  // The returned copy is at its start, ready to be sent.
  EXPECT_EQ(lseek(copy.file.GetHandle(), 0, SEEK_CUR), 0);
  const std::string on_disk = ReadFile(CachePath());
  EXPECT_EQ(copy.size, static_cast<int64_t>(on_disk.size()));
  EXPECT_EQ(ReadAll(copy.file.GetHandle()), on_disk);
  EXPECT_EQ(Gunzip(on_disk), bytes);
  // Exactly one entry: the copy itself, with no temporary file left.
  EXPECT_EQ(CacheFolderEntries(), 1u);
  EXPECT_EQ(GzipCopyErrorLine(copy, CachePath()), "");
}

TEST_F(GzipCopyTest, EmptyFileGetsTheStreamOfNoBytes) {
  const Source source = MakeSource("");
  GzipCopy copy = ObtainGzipCopy(CachePath(), source.handle, 0);
  ASSERT_EQ(copy.status, GzipCopyStatus::kReady);
  EXPECT_EQ(Gunzip(ReadAll(copy.file.GetHandle())), "");
}

TEST_F(GzipCopyTest, FileAboveTheLimitIsSentUncompressed) {
  const Source source = MakeSource(SampleBytes(kGzipCopyLimit + 1));
  const GzipCopy copy = ObtainGzipCopy(CachePath(), source.handle, source.size);
  // Above kGzipCopyLimit nothing is written and no handle is returned.
  EXPECT_EQ(copy.status, GzipCopyStatus::kTooLarge);
  EXPECT_FALSE(copy.file.IsOpen());
  EXPECT_EQ(CacheFolderEntries(), 0u);
}

TEST_F(GzipCopyTest, MatchingCopyIsReusedAndAMismatchedOneRebuilt) {
  const std::string bytes = SampleBytes(5000);
  const Source source = MakeSource(bytes);
  ASSERT_EQ(ObtainGzipCopy(CachePath(), source.handle, source.size).status, GzipCopyStatus::kReady);
  struct stat first {};
  ASSERT_EQ(stat(CachePath().c_str(), &first), 0);

  GzipCopy again = ObtainGzipCopy(CachePath(), source.handle, source.size);
  ASSERT_EQ(again.status, GzipCopyStatus::kReady);
  struct stat second {};
  ASSERT_EQ(stat(CachePath().c_str(), &second), 0);
  // The same inode shows the existing copy was opened again rather than replaced.
  EXPECT_EQ(first.st_ino, second.st_ino);  // the same file, not made again

  // A partial copy, a copy of other content and plain garbage all fail the trailer check.
  const std::string whole = ReadFile(CachePath());
  for (const std::string& stale : {whole.substr(0, whole.size() / 2), *GzipBytes("other content"),
                                   std::string("not a gzip stream at all")}) {
    // Overwrites the copy under its own cache name, so the next call must find it and judge it
    // stale.
    folder_.Write("WebCache/" + std::filesystem::path(CachePath()).filename().string(), stale);
    GzipCopy rebuilt = ObtainGzipCopy(CachePath(), source.handle, source.size);
    ASSERT_EQ(rebuilt.status, GzipCopyStatus::kReady);
    EXPECT_EQ(Gunzip(ReadAll(rebuilt.file.GetHandle())), bytes);
    EXPECT_EQ(Gunzip(ReadFile(CachePath())), bytes);
  }
  EXPECT_EQ(CacheFolderEntries(), 1u);
}

TEST_F(GzipCopyTest, SourceInMemoryGivesTheSameCopyAndTheSameCheck) {
  const std::string bytes = SampleBytes(5000);
  GzipCopy built = ObtainGzipCopy(CachePath(), bytes);
  ASSERT_EQ(built.status, GzipCopyStatus::kReady);
  const std::string whole = ReadFile(CachePath());
  EXPECT_EQ(ReadAll(built.file.GetHandle()), whole);
  EXPECT_EQ(Gunzip(whole), bytes);
  // IsMatchingCopy judges bytes already in memory against the length they should inflate to.
  EXPECT_TRUE(IsMatchingCopy(whole, static_cast<int64_t>(bytes.size())));

  // What the check on disk refuses, the check in memory refuses too; the copy is then rebuilt.
  for (const std::string& stale : {whole.substr(0, whole.size() / 2), *GzipBytes("other content"),
                                   std::string("not a gzip stream at all"), std::string("\x1f\x8b")}) {
    // A stream of the two gzip ID bytes and nothing more must be refused as well.
    EXPECT_FALSE(IsMatchingCopy(stale, static_cast<int64_t>(bytes.size())));
    folder_.Write("WebCache/" + std::filesystem::path(CachePath()).filename().string(), stale);
    GzipCopy rebuilt = ObtainGzipCopy(CachePath(), bytes);
    ASSERT_EQ(rebuilt.status, GzipCopyStatus::kReady);
    EXPECT_EQ(Gunzip(ReadFile(CachePath())), bytes);
  }
  // The size limit holds for a source in memory too, and the refused call leaves the one existing
  // entry alone.
  EXPECT_EQ(ObtainGzipCopy(CachePath(), SampleBytes(kGzipCopyLimit + 1)).status, GzipCopyStatus::kTooLarge);
  EXPECT_EQ(CacheFolderEntries(), 1u);
}

TEST_F(GzipCopyTest, ShortReadCachesNothing) {
  const Source source = MakeSource(SampleBytes(1000));
  // A size larger than the file makes the read come up short; nothing partial stays in WebCache.
  const GzipCopy copy = ObtainGzipCopy(CachePath(), source.handle, 2000);  // the file shrank since it was opened
  EXPECT_EQ(copy.status, GzipCopyStatus::kWriteFailed);
  EXPECT_TRUE(GzipCopyErrorLine(copy, CachePath()).starts_with("[Worker] Error writing gzip cache file."));
  EXPECT_EQ(CacheFolderEntries(), 0u);
}

TEST_F(GzipCopyTest, MissingCacheFolderIsMadeAgain) {
  const Source source = MakeSource("abc");
  // The folder is empty at this point, so remove can delete it.
  std::filesystem::remove(folder_ / "WebCache");
  const GzipCopy copy = ObtainGzipCopy(CachePath(), source.handle, source.size);
  ASSERT_EQ(copy.status, GzipCopyStatus::kReady);
  EXPECT_EQ(Gunzip(ReadFile(CachePath())), "abc");
}

TEST_F(GzipCopyTest, CacheFolderThatCannotHoldCopiesFailsCreationWithItsReason) {
  const Source source = MakeSource("abc");
  std::filesystem::remove(folder_ / "WebCache");
  // A plain file named WebCache blocks the folder, so creation fails with ENOTDIR, which the error
  // line reports by its text.
  folder_.Write("WebCache", "a file where the folder should be");
  const GzipCopy copy = ObtainGzipCopy(CachePath(), source.handle, source.size);
  EXPECT_EQ(copy.status, GzipCopyStatus::kCreateFailed);
  EXPECT_EQ(copy.error, ENOTDIR);
  const std::string line = GzipCopyErrorLine(copy, CachePath());
  EXPECT_TRUE(line.starts_with("[Worker] Error creating gzip cache file. (Not a directory: ")) << line;
}

TEST_F(GzipCopyTest, ConcurrentCreatorsAllSucceed) {
  const std::string bytes = SampleBytes(300000);
  const Source source = MakeSource(bytes);
  constexpr int kCreators = 8;
  std::vector<std::string> results(kCreators);
  std::vector<std::thread> creators;
  for (int i = 0; i < kCreators; ++i) {
    // Each thread captures i by value and writes only its own slot of results, so the threads need
    // no lock.
    creators.emplace_back([&, i] {
      GzipCopy copy = ObtainGzipCopy(CachePath(), source.handle, source.size);
      results[i] = copy.status == GzipCopyStatus::kReady ? Gunzip(ReadAll(copy.file.GetHandle())) : "<failed>";
    });
  }
  for (auto& creator : creators) creator.join();
  // Every creator must read back the whole source, and a single entry afterwards means no
  // temporary file was left and all of them share one name.
  for (const auto& result : results) EXPECT_TRUE(result == bytes);
  EXPECT_EQ(Gunzip(ReadFile(CachePath())), bytes);
  EXPECT_EQ(CacheFolderEntries(), 1u);
}

}  // namespace
}  // namespace kovra
