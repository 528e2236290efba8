#include "manager/core/traffic_texts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "manager/core/file_text.h"
#include "platform/unique_fd.h"

namespace kovra::manager {
namespace {

TEST(TrafficTexts, FiveFieldsGiveTheFiguresAndAnythingElseZeroes) {
  const TrafficTexts traffic = TrafficTextsFromSnapshot(std::string("3|1024|0|2048|0"));
  EXPECT_EQ(traffic.connections, 3);
  EXPECT_EQ(TrafficLineText(traffic), "上行:  2KB/s , 下行:  0B/s  总计:  1KB / 0B");
  EXPECT_EQ(RunningTrayTip(traffic), "柯瓦网站服务器\r\n上行: 2KB/s; 共: 1KB\r\n下行: 0B/s; 共: 0B");
  EXPECT_EQ(TrafficTextsFromSnapshot(std::string("1|5000000000|1536|x|0")).up_total, "4.66GB");

  for (const std::optional<std::string>& snapshot :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("3|1024|0|2048"),
        std::optional<std::string>("3|1024|0|2048|0|"), std::optional<std::string>("3|1024|0|2048|0|9")}) {
    const TrafficTexts zero = TrafficTextsFromSnapshot(snapshot);
    EXPECT_EQ(zero.connections, 0);
    EXPECT_EQ(TrafficLineText(zero), "上行:  0B/s , 下行:  0B/s  总计:  0B / 0B") << snapshot.value_or("(none)");
  }
}

TEST(GbkLength, CountsTheLegacyCodePagesBytes) {
  const struct {
    const char* text;
    size_t length;
  } cases[] = {
      {"", 0}, {"0B/s", 4}, {"柯瓦网站服务器", 14}, {"实例名称：Kovra", 15}, {"上行: 6.3MB/s\r\n", 15},
      {"a\xF0\x9F\x98\x80" "b", 3},  // a character GBK lacks is one "?"
      {"a\xFF" "b", 3},              // so is a byte that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(GbkLength(c.text), c.length) << c.text;
}

TEST(TrafficTexts, TrayTipsKeepWholeItemsWithin62GbkBytes) {
  const struct {
    const char* snapshot;  // nullptr: the stopped tip
    const char* tip;       // as shown
  } cases[] = {
      // 54 bytes in GBK although 67 in UTF-8: nothing is cut.
      {"0|0|0|0|0", "柯瓦网站服务器\r\n上行: 0B/s; 共: 0B\r\n下行: 0B/s; 共: 0B"},
      {nullptr, "柯瓦网站服务器\r\n实例名称：Kovra"},
      // 63 bytes: 62 would end in "1023.5M", so the down total goes whole.
      {"1|0|1073217536|6606028|0", "柯瓦网站服务器\r\n上行: 6.3MB/s; 共: 0B\r\n下行: 0B/s"},
      {"1|5000000000|1536|6606028|0", "柯瓦网站服务器\r\n上行: 6.3MB/s; 共: 4.66GB\r\n下行: 0B/s"},
      // The longest figures: the whole second line goes.
      {"1|1073217536|1073217536|1048000|1048000", "柯瓦网站服务器\r\n上行: 1023.44KB/s; 共: 1023.5MB"},
  };
  for (const auto& c : cases) {
    const std::string tip = c.snapshot ? RunningTrayTip(TrafficTextsFromSnapshot(std::string(c.snapshot))) : kStoppedTrayTip;
    const std::string cut = CutTrayTip(tip);
    EXPECT_EQ(cut, c.tip) << tip;
    EXPECT_LE(GbkLength(cut), 62u) << cut;
  }
  // A first item too long for the tip is cut on a character boundary.
  std::string title;
  for (int i = 0; i < 40; ++i) title += "柯";
  EXPECT_EQ(CutTrayTip(title + "\r\nx"), title.substr(0, 31 * 3));
}

// A memory laid out as the status plug-in writes it: the text at 0, the sequence counter at the end,
// and the writer's lock held for as long as writer_ stays open (the worker's life).
class StatusMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { name_ = "/kovra-manager-test-" + std::to_string(getpid()); }
  void TearDown() override { shm_unlink(name_.c_str()); }
  void Create(size_t size, const char* text, uint64_t sequence) {
    writer_.reset(shm_open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(writer_.valid());
    struct flock writer_lock {};
    writer_lock.l_type = F_WRLCK;
    writer_lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(writer_.get(), F_OFD_SETLK, &writer_lock), 0);
    ASSERT_EQ(ftruncate(writer_.get(), static_cast<off_t>(size)), 0);
    char* view = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, writer_.get(), 0));
    ASSERT_NE(view, MAP_FAILED);
    std::strcpy(view, text);
    if (size >= 8) std::memcpy(view + size - 8, &sequence, 8);
    munmap(view, size);
  }
  std::string name_;
  platform::UniqueFd writer_;
};

TEST_F(StatusMemoryTest, ReadsTheTextReadOnlyAndHonoursTheWritersCounter) {
  EXPECT_FALSE(ReadStatusSnapshotText(name_).has_value());
  Create(4194304, "3|1024|0|2048|0", 2);
  EXPECT_EQ(ReadStatusSnapshotText(name_), "3|1024|0|2048|0");
  Create(4194304, "3|1024|0|2048|0", 3);  // the writer is in the middle of a rewrite and never ends it
  EXPECT_FALSE(ReadStatusSnapshotText(name_).has_value());
  Create(64, "7|1|2|3|4", 0);
  EXPECT_EQ(ReadStatusSnapshotText(name_), "7|1|2|3|4");
}

TEST_F(StatusMemoryTest, AMemoryItsWorkerLeftBehindReadsAsAbsent) {
  Create(4194304, "3|1024|0|2048|0", 2);
  ASSERT_EQ(ReadStatusSnapshotText(name_), "3|1024|0|2048|0");
  writer_.reset();  // the worker ends, killed or not: its lock goes, the memory and its figures stay
  EXPECT_FALSE(ReadStatusSnapshotText(name_).has_value());
  EXPECT_EQ(TrafficLineText(TrafficTextsFromSnapshot(ReadStatusSnapshotText(name_))),
            "上行:  0B/s , 下行:  0B/s  总计:  0B / 0B");
}

TEST(StatusMemoryName, FollowsThePluginsVariable) {
  unsetenv("KOVRA_STATUS_MEMORY_NAME");
  EXPECT_EQ(StatusMemoryName(), kStatusMemoryName);
  setenv("KOVRA_STATUS_MEMORY_NAME", "/other", 1);
  EXPECT_EQ(StatusMemoryName(), "/other");
  unsetenv("KOVRA_STATUS_MEMORY_NAME");
}

}  // namespace
}  // namespace kovra::manager
