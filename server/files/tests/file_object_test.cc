#include "server/files/file_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "server/files/tests/temp_dir.h"

namespace kovra {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

bool IsCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct ModeCase {
  int mode;
  bool opens_missing;  // creates the file when it does not exist
  bool can_read;
  bool can_write;
  bool truncates;
};

class FileObjectModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(FileObjectModeTest, OpensExistingFileWithTheModesAccess) {
  const ModeCase mode = GetParam();
  TempDir dir;
  const std::string path = dir.File("existing.txt");
  WriteFileBytes(path, "abc");

  FileObject file;
  const int fd = file.Open(path, mode.mode);
  ASSERT_NE(fd, FileObject::kNoHandle);
  EXPECT_EQ(fd, file.GetHandle());
  EXPECT_TRUE(IsCloseOnExec(fd));
  EXPECT_EQ(file.GetSize(), mode.truncates ? 0 : 3);
  EXPECT_EQ(!file.Read(0).empty(), mode.can_read && !mode.truncates);
  file.Seek(1, 0);
  EXPECT_EQ(file.Write("x"), mode.can_write ? 1 : 0);
}

TEST_P(FileObjectModeTest, CreatesMissingFileOnlyWhenTheModeSaysSo) {
  const ModeCase mode = GetParam();
  TempDir dir;
  const std::string path = dir.File("missing.txt");

  FileObject file;
  const int fd = file.Open(path, mode.mode);
  EXPECT_EQ(fd != FileObject::kNoHandle, mode.opens_missing);
  EXPECT_EQ(std::filesystem::exists(path), mode.opens_missing);
  if (fd != FileObject::kNoHandle) {
    EXPECT_TRUE(IsCloseOnExec(fd));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FileObjectModeTest,
                         ::testing::Values(ModeCase{1, false, true, false, false},
                                           ModeCase{2, false, false, true, false},
                                           ModeCase{3, false, true, true, false},
                                           ModeCase{4, true, true, true, true},
                                           ModeCase{5, true, false, true, false},
                                           ModeCase{6, true, true, true, false},
                                           // Unknown modes: no access; below 4 existing only.
                                           ModeCase{0, false, false, false, false},
                                           ModeCase{-1, false, false, false, false},
                                           ModeCase{7, true, false, false, false}),
                         [](const auto& info) {
                           const int mode = info.param.mode;
                           return mode < 0 ? std::string("ModeNegative") : "Mode" + std::to_string(mode);
                         });

TEST(FileObjectTest, ReadAllSeesTheFileAsItWasWhenOpened) {
  TempDir dir;
  const std::string path = dir.File("grow.txt");
  WriteFileBytes(path, "first part");

  FileObject file;
  ASSERT_NE(file.Open(path, 1), FileObject::kNoHandle);
  FileObject appender;
  ASSERT_NE(appender.Open(path, 5), FileObject::kNoHandle);
  appender.Seek(2, 0);
  ASSERT_EQ(appender.Write(" and more"), 1);

  EXPECT_EQ(file.Read(0), "first part");
  EXPECT_EQ(file.GetSize(), 10);
}

TEST(FileObjectTest, SizeIsNotUpdatedByWrites) {
  TempDir dir;
  const std::string path = dir.File("new.bin");
  WriteFileBytes(path, "old contents");

  FileObject file;
  ASSERT_NE(file.Open(path, 4), FileObject::kNoHandle);
  ASSERT_EQ(file.Write(std::string(100, 'z')), 1);
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_EQ(file.SeekCurrent(), 100);
  file.Close();
  EXPECT_EQ(ReadFileBytes(path), std::string(100, 'z'));
}

TEST(FileObjectTest, EmptyWriteAndWritesWithoutAFileFail) {
  TempDir dir;
  FileObject file;
  EXPECT_EQ(file.Write("data"), 0);
  ASSERT_NE(file.Open(dir.File("a.txt"), 6), FileObject::kNoHandle);
  EXPECT_EQ(file.Write(""), 0);
  EXPECT_EQ(file.Write("line\r\n"), 1);
  file.Close();
  EXPECT_EQ(ReadFileBytes(dir.File("a.txt")), "line\r\n");
}

TEST(FileObjectTest, CloseReportsOnlyTheFirstClose) {
  TempDir dir;
  FileObject file;
  EXPECT_EQ(file.Close(), 0);
  const int fd = file.Open(dir.File("a.txt"), 6);
  ASSERT_NE(fd, FileObject::kNoHandle);
  EXPECT_EQ(file.Close(), 1);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.GetHandle(), FileObject::kNoHandle);
  EXPECT_EQ(file.Close(), 0);
}

TEST(FileObjectTest, FailedOpenLeavesTheSizeAndNoDescriptor) {
  TempDir dir;
  WriteFileBytes(dir.File("five.txt"), "12345");
  FileObject file;
  ASSERT_NE(file.Open(dir.File("five.txt"), 1), FileObject::kNoHandle);

  EXPECT_EQ(file.Open(dir.File("missing.txt"), 1), FileObject::kNoHandle);
  EXPECT_EQ(file.GetHandle(), FileObject::kNoHandle);
  EXPECT_EQ(file.GetSize(), 5);
  EXPECT_EQ(file.Read(0), "");
}

TEST(FileObjectTest, ReadsInPiecesAndPastTheEnd) {
  TempDir dir;
  std::string contents;
  for (int i = 0; contents.size() < 300000; ++i) contents += std::to_string(i) + ",";
  WriteFileBytes(dir.File("big.txt"), contents);

  FileObject file;
  ASSERT_NE(file.Open(dir.File("big.txt"), 1), FileObject::kNoHandle);
  EXPECT_EQ(file.Read(4), contents.substr(0, 4));
  EXPECT_EQ(file.Read(0), contents.substr(4));
  EXPECT_EQ(file.Read(0), "");
  EXPECT_EQ(file.Seek(1, 10), 10);
  EXPECT_EQ(file.Read(int64_t{1} << 40), contents.substr(10));
}

TEST(FileObjectTest, SeekOrigins) {
  TempDir dir;
  WriteFileBytes(dir.File("digits.txt"), "0123456789");
  FileObject file;
  ASSERT_NE(file.Open(dir.File("digits.txt"), 3), FileObject::kNoHandle);

  EXPECT_EQ(file.Seek(1, 4), 4);
  EXPECT_EQ(file.Seek(3, 2), 6);
  EXPECT_EQ(file.SeekCurrent(), 6);
  EXPECT_EQ(file.Seek(2, -3), 7);
  EXPECT_EQ(file.Read(0), "789");
  EXPECT_EQ(file.Seek(2, 0), 10);
  EXPECT_EQ(file.SeekCurrent(), 10);
  // Failed moves answer 0 and leave the position.
  EXPECT_EQ(file.Seek(1, -1), 0);
  EXPECT_EQ(file.Seek(4, 0), 0);
  EXPECT_EQ(file.SeekCurrent(), 10);
}

TEST(FileObjectTest, DirectoriesOpenOnlyWithTheDirectoryFlag) {
  TempDir dir;
  FileObject file;
  EXPECT_EQ(file.Open(dir.path(), 1), FileObject::kNoHandle);
  EXPECT_EQ(file.Open(dir.path(), 3), FileObject::kNoHandle);
  EXPECT_NE(file.Open(dir.path(), 1, 1, true), FileObject::kNoHandle);
  EXPECT_NE(file.Open(dir.path(), 3, 1, true), FileObject::kNoHandle);
  EXPECT_TRUE(IsCloseOnExec(file.GetHandle()));
}

TEST(FileObjectTest, OpeningAFifoDoesNotWaitForAWriter) {
  TempDir dir;
  const std::string path = dir.File("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FileObject file;
  EXPECT_NE(file.Open(path, 1), FileObject::kNoHandle);
}

TEST(FileObjectTest, OwnershipMovesAndEndsWithTheObject) {
  TempDir dir;
  int fd;
  {
    FileObject first;
    fd = first.Open(dir.File("a.txt"), 6);
    ASSERT_NE(fd, FileObject::kNoHandle);
    FileObject second(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(second.GetHandle(), fd);

    FileObject third;
    ASSERT_NE(third.Open(dir.File("b.txt"), 6), FileObject::kNoHandle);
    const int replaced = third.GetHandle();
    third = std::move(second);
    EXPECT_EQ(third.GetHandle(), fd);
    EXPECT_FALSE(IsOpenDescriptor(replaced));
    EXPECT_TRUE(IsOpenDescriptor(fd));
  }
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

TEST(FileObjectTest, AttachTakesTheSizeAndDetachHandsTheDescriptorOff) {
  TempDir dir;
  WriteFileBytes(dir.File("body.tmp"), "request body");
  const int fd = ::open(dir.File("body.tmp").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  FileObject file;
  file.Attach(fd);
  EXPECT_EQ(file.GetHandle(), fd);
  EXPECT_EQ(file.GetSize(), 12);
  EXPECT_EQ(file.Read(0), "request body");

  EXPECT_EQ(file.Detach(), fd);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Close(), 0);
  EXPECT_TRUE(IsOpenDescriptor(fd));
  ::close(fd);
}

TEST(FileTimeToSystemTime, IsUtcWhateverTheLocalZone) {
  TempDir dir;
  FileObject file;
  ASSERT_NE(file.Open(dir.File("dated.txt"), 6), FileObject::kNoHandle);
  // 2018-03-02 09:05:03.250 UTC, a Friday.
  const struct timespec times[2] = {{1519981503, 250000000}, {1519981503, 250000000}};
  ASSERT_EQ(::futimens(file.GetHandle(), times), 0);

  const char* saved = std::getenv("TZ");
  const std::string saved_zone = saved ? saved : "";
  ::setenv("TZ", "XYZ-8", 1);
  ::tzset();
  struct stat info {};
  ASSERT_EQ(::fstat(file.GetHandle(), &info), 0);
  SystemTime time;
  const bool ok = FileTimeToSystemTime(info.st_mtim, time);
  if (saved) {
    ::setenv("TZ", saved_zone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  ASSERT_TRUE(ok);
  EXPECT_EQ(time.year, 2018);
  EXPECT_EQ(time.month, 3);
  EXPECT_EQ(time.day, 2);
  EXPECT_EQ(time.day_of_week, 5);
  EXPECT_EQ(time.hour, 9);
  EXPECT_EQ(time.minute, 5);
  EXPECT_EQ(time.second, 3);
  EXPECT_EQ(time.milliseconds, 250);
}

}  // namespace
}  // namespace kovra
