/*
 * Tests WriteAll on descriptors, and CreateFileWithContents, ReplaceFileContents and
 * ReadFileContents in a temporary folder made for each test. Successes are checked by reading
 * back; failures are checked by their error number and by what the folder holds afterwards.
 */
#include "platform/file_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

class FileContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kovra-contents-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Entries come in the directory's own order, so a list is compared only where one entry is
  // expected.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    return names;
  }

  std::string folder_;
};

TEST(WriteAll, WritesEverythingOrReportsWhy) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string bytes(1000, 'b');
  EXPECT_TRUE(WriteAll(ends[1], bytes).ok());
  // There is room for twice what was written, so a single read giving 1000 shows that no more
  // arrived.
  std::string back(2000, '\0');
  EXPECT_EQ(read(ends[0], back.data(), back.size()), 1000);
  close(ends[0]);
  close(ends[1]);
  // Both ends are closed by now, so writing to ends[1] fails with EBADF.
  EXPECT_EQ(WriteAll(ends[1], bytes).error_number(), EBADF);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {  // a device that takes nothing: the disk-full case of the logs
    EXPECT_EQ(WriteAll(full, bytes).error_number(), ENOSPC);
    close(full);
  }
}

TEST_F(FileContentsTest, CreateReplaceAndReadBack) {
  const std::string path = folder_ + "/Kovra.status";
  const std::string large(100000, 'x');  // more than one read
  ASSERT_TRUE(CreateFileWithContents(path, "state=2\n").ok());
  // Creating refuses a file that is already there instead of overwriting it.
  EXPECT_EQ(CreateFileWithContents(path, "state=4\n").error_number(), EEXIST);
  std::string contents;
  ASSERT_TRUE(ReadFileContents(path, contents).ok());
  EXPECT_EQ(contents, "state=2\n");  // the existing file is left alone

  ASSERT_TRUE(ReplaceFileContents(path, large).ok());
  ASSERT_TRUE(ReadFileContents(path, contents).ok());
  EXPECT_EQ(contents, large);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Kovra.status"});  // no temporary left
}

TEST_F(FileContentsTest, FailuresCarryTheErrorNumberAndLeaveNothing) {
  std::string contents = "old";
  EXPECT_EQ(ReadFileContents(folder_ + "/missing", contents).error_number(), ENOENT);
  // The contents are emptied even when the read fails.
  EXPECT_EQ(contents, "");
  EXPECT_EQ(ReadFileContents(folder_, contents).error_number(), EISDIR);  // a folder opens but cannot be read
  // A missing parent folder is reported, not made.
  EXPECT_EQ(ReplaceFileContents(folder_ + "/no-folder/file", "x").error_number(), ENOENT);
  // A folder in the file's place is not replaced.
  fs::create_directory(folder_ + "/taken");
  EXPECT_FALSE(ReplaceFileContents(folder_ + "/taken", "x").ok());
  EXPECT_TRUE(fs::is_directory(folder_ + "/taken"));
  // Only the folder stays: a failed replace leaves no temporary behind.
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace kovra::platform
