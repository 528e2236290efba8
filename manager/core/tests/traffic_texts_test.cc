#include "manager/core/traffic_texts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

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

TEST(TrafficTexts, TrayTipsAreCutTo62BytesOnACharacterBoundary) {
  const std::string tip = RunningTrayTip(TrafficTextsFromSnapshot(std::string("1|123456789|123456789|1234567|1234567")));
  ASSERT_GT(tip.size(), 62u);
  const std::string cut = CutTrayTip(tip);
  EXPECT_LE(cut.size(), 62u);
  EXPECT_EQ(tip.compare(0, cut.size(), cut), 0);
  EXPECT_GE(cut.size(), 60u);
  EXPECT_EQ(CutTrayTip(kStoppedTrayTip), kStoppedTrayTip);
}

// A memory laid out as the status plug-in writes it: the text at 0, the sequence counter at the end.
class StatusMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { name_ = "/kovra-manager-test-" + std::to_string(getpid()); }
  void TearDown() override { shm_unlink(name_.c_str()); }
  void Create(size_t size, const char* text, uint64_t sequence) {
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    char* view = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(view, MAP_FAILED);
    std::strcpy(view, text);
    if (size >= 8) std::memcpy(view + size - 8, &sequence, 8);
    munmap(view, size);
  }
  std::string name_;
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

TEST(StatusMemoryName, FollowsThePluginsVariable) {
  unsetenv("KOVRA_STATUS_MEMORY_NAME");
  EXPECT_EQ(StatusMemoryName(), kStatusMemoryName);
  setenv("KOVRA_STATUS_MEMORY_NAME", "/other", 1);
  EXPECT_EQ(StatusMemoryName(), "/other");
  unsetenv("KOVRA_STATUS_MEMORY_NAME");
}

}  // namespace
}  // namespace kovra::manager
