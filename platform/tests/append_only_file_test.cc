/*
 * Tests OpenAppendOnlyFile, which is given a folder descriptor and a log name: a missing log is
 * made, an existing one is added to, and a name that is a symbolic link, a second hard link, a
 * FIFO or a folder is refused. Each test has its own temporary folder holding logs, whose
 * descriptor is passed, and elsewhere, which holds the files a planted name could lead to.
 */
#include "platform/append_only_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_contents.h"

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

class AppendOnlyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kovra-append-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the buffer it is given, so the string's own data is
    // passed.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directory(folder_ + "/logs");
    fs::create_directory(folder_ + "/elsewhere");
    logs_ = UniqueFd(open((folder_ + "/logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(logs_.valid());
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Contents(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string folder_;
  UniqueFd logs_;
};

TEST_F(AppendOnlyFileTest, CreatesAMissingLogAndAppendsToAnExistingOne) {
  StatusOr<UniqueFd> made = OpenAppendOnlyFile(logs_.get(), "Main.log");
  ASSERT_TRUE(made.ok()) << made.status().ToString();
  ASSERT_TRUE(WriteAll(made.value().get(), "one\r\n").ok());

  // Opening an existing log a second time keeps its bytes, so both lines end up there in order.
  StatusOr<UniqueFd> again = OpenAppendOnlyFile(logs_.get(), "Main.log");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(WriteAll(again.value().get(), "two\r\n").ok());
  EXPECT_EQ(Contents(folder_ + "/logs/Main.log"), "one\r\ntwo\r\n");
}

// Whatever stands in the log's place, the file it leads to is neither made nor written, and the
// answer comes at once.
TEST_F(AppendOnlyFileTest, RefusesEveryNameThatIsNotARegularFileOfItsOwn) {
  // target is never made; a link to it shows whether opening would create a file through the link.
  const std::string target = folder_ + "/elsewhere/target";
  const std::string kept = folder_ + "/elsewhere/kept";
  // kept has known text, so a write through a link or a second name leading to it would show in
  // its contents.
  ASSERT_TRUE(CreateFileWithContents(kept, "kept\n").ok());
  struct Case {
    const char* what;
    void (*plant)(const std::string& log, const std::string& target, const std::string& kept);
  } cases[] = {
      {"a link to a missing file", [](const std::string& log, const std::string& target,
                                      const std::string&) { ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0); }},
      {"a link to an existing file", [](const std::string& log, const std::string&,
                                        const std::string& kept) { ASSERT_EQ(symlink(kept.c_str(), log.c_str()), 0); }},
      {"a second name of an existing file", [](const std::string& log, const std::string&,
                                               const std::string& kept) { ASSERT_EQ(link(kept.c_str(), log.c_str()), 0); }},
      {"a FIFO", [](const std::string& log, const std::string&, const std::string&) {
         // With no reader, an ordinary open of a FIFO for writing would wait, so a wrong open here
         // would hang the test.
         ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
       }},
      {"a folder", [](const std::string& log, const std::string&, const std::string&) {
         ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = folder_ + "/logs/Site.log";
    // Clears what the previous case planted; remove_all removes a link itself and not what it
    // leads to, so kept stays.
    fs::remove_all(log);
    c.plant(log, target, kept);
    const StatusOr<UniqueFd> opened = OpenAppendOnlyFile(logs_.get(), "Site.log");
    EXPECT_FALSE(opened.ok());
    // The failure's text must name the log it was about.
    EXPECT_NE(opened.status().ToString().find("Site.log"), std::string::npos) << opened.status().ToString();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(Contents(kept), "kept\n");
  }
}

}  // namespace
}  // namespace kovra::platform
