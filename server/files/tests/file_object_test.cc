/*
 * Tests FileObject against the real file system, each test in its own TempDir. A parameterized
 * suite runs every access mode, unknown numbers included, over an existing file and a missing one,
 * and checks what it opens, reads, writes, truncates and creates against one ModeCase row. Single
 * tests cover the size kept from opening, reading in pieces, seek origins, closing twice, failed
 * opens, directories, FIFOs, moves, Attach and Detach, and the UTC conversion of file times.
 * Helpers turn StatusOr results into plain strings and numbers, so the expectations compare
 * values.
 */
#include "server/files/file_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
// F_GETFD fails once the number no longer names an open descriptor, so this tells whether a Close,
// a move or a destructor really released it.
bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The bytes read, or the failure's text in angle brackets.
std::string ReadText(FileObject& file, int64_t n) {
  platform::StatusOr<std::string> bytes = file.Read(n);
  return bytes.ok() ? bytes.value() : "<" + bytes.status().ToString() + ">";
}

// The new position, or -1 with the failure's error number in error.
int64_t Position(const platform::StatusOr<int64_t>& position, int* error = nullptr) {
  // error is written from the status whether or not the call failed, so callers read it only after
  // a -1.
  if (error) *error = position.status().error_number();
  return position.ok() ? position.value() : -1;
}

// One row per access mode; both mode tests take all their expectations from it, so a new mode
// needs only a new row.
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
  ASSERT_TRUE(file.Open(path, mode.mode).ok());
  EXPECT_TRUE(IsCloseOnExec(file.GetHandle()));
  EXPECT_EQ(file.GetSize(), mode.truncates ? 0 : 3);
  // Read(0) reads from the position up to the size taken at Open, so a truncating mode yields an
  // empty string, and a mode without read access fails in read(); in both cases the check is
  // false.
  const platform::StatusOr<std::string> bytes = file.Read(0);
  EXPECT_EQ(bytes.ok() && !bytes.value().empty(), mode.can_read && !mode.truncates);
  // A descriptor from an unknown mode is opened with O_PATH and cannot seek, so the position is
  // checked only for modes that grant access.
  if (mode.can_read || mode.can_write) {
    EXPECT_EQ(Position(file.Seek(1, 0)), 0);
  }
  const platform::Status written = file.Write("x");
  EXPECT_EQ(written.ok(), mode.can_write);
  if (!mode.can_write) {
    // A read-only or O_PATH descriptor makes write() fail with EBADF, which WriteAll passes on.
    EXPECT_EQ(written.error_number(), EBADF);
  }
}

TEST_P(FileObjectModeTest, CreatesMissingFileOnlyWhenTheModeSaysSo) {
  const ModeCase mode = GetParam();
  TempDir dir;
  const std::string path = dir.File("missing.txt");

  FileObject file;
  const platform::Status opened = file.Open(path, mode.mode);
  EXPECT_EQ(opened.ok(), mode.opens_missing);
  EXPECT_EQ(std::filesystem::exists(path), mode.opens_missing);
  if (opened.ok()) {
    EXPECT_TRUE(IsCloseOnExec(file.GetHandle()));
  } else {
    // Unknown modes below 4 and modes 1 to 3 report the plain open error, in the form "open
    // <path>: <strerror>".
    EXPECT_EQ(opened.ToString(), "open " + path + ": " + std::strerror(ENOENT));
  }
}

// Mode 7 is unknown yet above 4, so OpenWithoutAccess creates the missing file but still grants no
// access; 0 and -1 neither create nor grant.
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
                           // Test names may not hold a minus sign, so -1 is named ModeNegative
                           // instead of Mode-1.
                           return mode < 0 ? std::string("ModeNegative") : "Mode" + std::to_string(mode);
                         });

TEST(FileObjectTest, ReadAllSeesTheFileAsItWasWhenOpened) {
  TempDir dir;
  const std::string path = dir.File("grow.txt");
  WriteFileBytes(path, "first part");

  FileObject file;
  ASSERT_TRUE(file.Open(path, 1).ok());
  FileObject appender;
  ASSERT_TRUE(appender.Open(path, 5).ok());
  ASSERT_EQ(Position(appender.Seek(2, 0)), 10);
  ASSERT_TRUE(appender.Write(" and more").ok());

  // The size was taken as 10 at Open, so Read(0) asks for 10 - 0 bytes and misses the 9 appended
  // since, although the file now holds 19.
  EXPECT_EQ(ReadText(file, 0), "first part");
  EXPECT_EQ(file.GetSize(), 10);
}

TEST(FileObjectTest, SizeIsNotUpdatedByWrites) {
  TempDir dir;
  const std::string path = dir.File("new.bin");
  WriteFileBytes(path, "old contents");

  FileObject file;
  // Mode 4 truncates, so the size recorded at Open is 0; the 100 bytes written leave it there
  // while the position moves to 100.
  ASSERT_TRUE(file.Open(path, 4).ok());
  ASSERT_TRUE(file.Write(std::string(100, 'z')).ok());
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_EQ(Position(file.SeekCurrent()), 100);
  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(ReadFileBytes(path), std::string(100, 'z'));
}

TEST(FileObjectTest, EmptyWriteAndWritesWithoutAFileFail) {
  TempDir dir;
  FileObject file;
  EXPECT_EQ(file.Write("data").error_number(), EBADF);
  ASSERT_TRUE(file.Open(dir.File("a.txt"), 6).ok());
  // An empty write is refused before write() runs; the following bytes, \r\n included, reach the
  // file unchanged.
  EXPECT_EQ(file.Write("").error_number(), EINVAL);
  EXPECT_TRUE(file.Write("line\r\n").ok());
  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(ReadFileBytes(dir.File("a.txt")), "line\r\n");
}

TEST(FileObjectTest, CloseReportsOnlyTheFirstClose) {
  TempDir dir;
  FileObject file;
  EXPECT_EQ(file.Close().error_number(), EBADF);
  ASSERT_TRUE(file.Open(dir.File("a.txt"), 6).ok());
  const int fd = file.GetHandle();
  EXPECT_TRUE(file.Close().ok());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(IsOpenDescriptor(fd));
  EXPECT_EQ(file.GetHandle(), -1);
  EXPECT_EQ(file.Close().error_number(), EBADF);
}

TEST(FileObjectTest, FailedOpenLeavesTheSizeAndNoDescriptor) {
  TempDir dir;
  WriteFileBytes(dir.File("five.txt"), "12345");
  FileObject file;
  ASSERT_TRUE(file.Open(dir.File("five.txt"), 1).ok());

  // Open drops the held descriptor before it tries the new path, so on failure the handle is -1
  // while size_ keeps 5; Read then fails on the handle check before it uses the size.
  EXPECT_EQ(file.Open(dir.File("missing.txt"), 1).error_number(), ENOENT);
  EXPECT_EQ(file.GetHandle(), -1);
  EXPECT_EQ(file.GetSize(), 5);
  EXPECT_EQ(file.Read(0).status().error_number(), EBADF);
}

TEST(FileObjectTest, ReadsInPiecesAndPastTheEnd) {
  TempDir dir;
  std::string contents;
  // Over 300000 bytes, beyond the 64 KiB first chunk, so Read must grow its buffer: after reading
  // 4 bytes, Read(0) asks for the remaining size and fills 65536, then 131072, then 262144, then
  // the rest.
  for (int i = 0; contents.size() < 300000; ++i) contents += std::to_string(i) + ",";
  WriteFileBytes(dir.File("big.txt"), contents);

  FileObject file;
  ASSERT_TRUE(file.Open(dir.File("big.txt"), 1).ok());
  EXPECT_EQ(ReadText(file, 4), contents.substr(0, 4));
  EXPECT_EQ(ReadText(file, 0), contents.substr(4));
  EXPECT_EQ(ReadText(file, 0), "");
  EXPECT_EQ(Position(file.Seek(1, 10)), 10);
  // A 1 TiB request allocates only as bytes arrive and stops at end of file, returning the 10
  // bytes short of the whole file.
  EXPECT_EQ(ReadText(file, int64_t{1} << 40), contents.substr(10));
}

TEST(FileObjectTest, SeekOrigins) {
  TempDir dir;
  WriteFileBytes(dir.File("digits.txt"), "0123456789");
  FileObject file;
  ASSERT_TRUE(file.Open(dir.File("digits.txt"), 3).ok());

  EXPECT_EQ(Position(file.Seek(1, 4)), 4);
  EXPECT_EQ(Position(file.Seek(3, 2)), 6);
  EXPECT_EQ(Position(file.SeekCurrent()), 6);
  // Origin 2 counts from the end: 10 - 3 = 7, leaving "789".
  EXPECT_EQ(Position(file.Seek(2, -3)), 7);
  EXPECT_EQ(ReadText(file, 0), "789");
  EXPECT_EQ(Position(file.Seek(2, 0)), 10);
  EXPECT_EQ(Position(file.SeekCurrent()), 10);
  // Failed moves tell why and leave the position.
  int error = 0;
  EXPECT_EQ(Position(file.Seek(1, -1), &error), -1);
  EXPECT_EQ(error, EINVAL);
  // Origin 4 is rejected before lseek runs, with EINVAL, as lseek itself rejects a negative
  // position.
  EXPECT_EQ(Position(file.Seek(4, 0), &error), -1);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(Position(file.SeekCurrent()), 10);
  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(Position(file.SeekCurrent(), &error), -1);
  EXPECT_EQ(error, EBADF);
}

TEST(FileObjectTest, DirectoriesOpenOnlyWithTheDirectoryFlag) {
  TempDir dir;
  FileObject file;
  // O_RDONLY opens a directory, so mode 1 fails at the fstat check; O_RDWR fails in open() itself
  // with EISDIR.
  EXPECT_EQ(file.Open(dir.path(), 1).error_number(), EISDIR);
  EXPECT_EQ(file.Open(dir.path(), 3).error_number(), EISDIR);
  EXPECT_TRUE(file.Open(dir.path(), 1, 1, true).ok());
  // With the directory flag, mode 3 first gets EISDIR and is opened again read-only with
  // O_DIRECTORY.
  EXPECT_TRUE(file.Open(dir.path(), 3, 1, true).ok());
  EXPECT_TRUE(IsCloseOnExec(file.GetHandle()));
}

TEST(FileObjectTest, OpeningAFifoDoesNotWaitForAWriter) {
  TempDir dir;
  const std::string path = dir.File("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FileObject file;
  // The open uses O_NONBLOCK, so a read-only open of a FIFO returns at once instead of waiting for
  // a writer.
  EXPECT_TRUE(file.Open(path, 1).ok());
}

TEST(FileObjectTest, OwnershipMovesAndEndsWithTheObject) {
  TempDir dir;
  int fd;
  {
    FileObject first;
    ASSERT_TRUE(first.Open(dir.File("a.txt"), 6).ok());
    fd = first.GetHandle();
    FileObject second(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(second.GetHandle(), fd);

    FileObject third;
    ASSERT_TRUE(third.Open(dir.File("b.txt"), 6).ok());
    const int replaced = third.GetHandle();
    // Move assignment releases the descriptor third held before it takes over fd.
    third = std::move(second);
    EXPECT_EQ(third.GetHandle(), fd);
    EXPECT_FALSE(IsOpenDescriptor(replaced));
    EXPECT_TRUE(IsOpenDescriptor(fd));
  }
  // The destructor of third, the last owner, closed fd at the end of the block.
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

TEST(FileObjectTest, AttachTakesTheSizeAndDetachHandsTheDescriptorOff) {
  TempDir dir;
  WriteFileBytes(dir.File("body.tmp"), "request body");
  const int fd = ::open(dir.File("body.tmp").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  FileObject file;
  file.Attach(platform::UniqueFd(fd));
  EXPECT_EQ(file.GetHandle(), fd);
  // Attach reads the size with fstat: "request body" is 12 bytes.
  EXPECT_EQ(file.GetSize(), 12);
  EXPECT_EQ(ReadText(file, 0), "request body");

  platform::UniqueFd detached = file.Detach();
  EXPECT_EQ(detached.get(), fd);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.GetSize(), 0);
  // Detach left no descriptor, so Close fails, and fd stays open until the UniqueFd returned by
  // Detach is reset.
  EXPECT_EQ(file.Close().error_number(), EBADF);
  EXPECT_TRUE(IsOpenDescriptor(fd));
  detached.reset();
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

TEST(FileTimeToSystemTime, IsUtcWhateverTheLocalZone) {
  TempDir dir;
  FileObject file;
  ASSERT_TRUE(file.Open(dir.File("dated.txt"), 6).ok());
  // 2018-03-02 09:05:03.250 UTC, a Friday.
  const struct timespec times[2] = {{1519981503, 250000000}, {1519981503, 250000000}};
  ASSERT_EQ(::futimens(file.GetHandle(), times), 0);

  // The zone is copied into a string before setenv runs, since setenv may change what the returned
  // pointer refers to.
  const char* saved = std::getenv("TZ");
  const std::string saved_zone = saved ? saved : "";
  ::setenv("TZ", "XYZ-8", 1);
  ::tzset();
  struct stat info {};
  ASSERT_EQ(::fstat(file.GetHandle(), &info), 0);
  SystemTime time;
  const bool ok = FileTimeToSystemTime(info.st_mtim, time);
  // TZ is restored before any ASSERT, so a failure cannot leave later tests in the changed zone.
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
  // tm_wday counts from Sunday as 0, so Friday is 5; the hour stays 9 even though the zone set
  // above is eight hours east of UTC, because gmtime_r ignores TZ.
  EXPECT_EQ(time.day_of_week, 5);
  EXPECT_EQ(time.hour, 9);
  EXPECT_EQ(time.minute, 5);
  EXPECT_EQ(time.second, 3);
  EXPECT_EQ(time.milliseconds, 250);
}

}  // namespace
}  // namespace kovra
