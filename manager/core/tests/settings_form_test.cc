/*
 * Checks the settings form in two stages. CheckSettingsForm validates and clamps the three number
 * boxes in place, and returns the warnings and whether the save is refused. WriteSettingsForm then
 * rewrites the keys of the [Settings] section of an INI file on disk. The rule test drives the
 * check through a table of typed inputs and the text each box should hold afterwards. The write
 * tests each get a fresh temporary folder from SetUp, which TearDown removes, and read the written
 * file back byte for byte.
 */
#include "manager/core/settings_form.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ini_profile.h"

namespace kovra::manager {
namespace {

namespace fs = std::filesystem;

// Builds a form with the three number boxes as typed. server_admin gets a fixed address so the
// write tests start from a form whose other text field is already set.
SettingsForm Form(std::string connections, std::string max_connections, std::string limit_post) {
  SettingsForm form;
  form.connections = std::move(connections);
  form.max_connections = std::move(max_connections);
  form.limit_post = std::move(limit_post);
  form.server_admin = "admin@localhost";
  return form;
}

// One row of the rule table: the three typed texts, the warnings expected in order, whether the
// save is refused, and each box's text after the check. The after-texts show whether a value was
// clamped (30001 becomes 30000), reset (0 or a negative limit becomes 5000), normalised or left as
// typed.
struct RuleCase {
  const char* connections;
  const char* max_connections;
  const char* limit_post;
  std::vector<std::string> warnings;
  bool refused;
  const char* connections_after;
  const char* max_connections_after;
  const char* limit_post_after;
};

TEST(SettingsFormTest, ChecksEachNumberInOrder) {
  const RuleCase cases[] = {
      {"30000", "30000", "8192", {}, false, "30000", "30000", "8192"},
      {"30001", "0", "1", {"并发连接数不应该超过 30000。"}, false, "30000", "0", "1"},
      {"1", "99999999999999999999", "1", {"最大连接数不应该超过 30000。"}, false, "1", "30000", "1"},
      {"40000", "10", "0", {"并发连接数不应该超过 30000。", "POST 限制大小不可为 0 或负值。"}, false, "30000",
       "10", "5000"},
      {"10", "10", "-3", {"POST 限制大小不可为 0 或负值。"}, false, "10", "10", "5000"},
      // Typed forms the server's reader would misread are saved as plain decimals.
      {" +12 ", "０１２", "\xE3\x80\x80" "64", {}, false, "12", "12", "64"},
      // Not numbers: refused, each with its box, whatever else was found.
      {"abc", "10", "10", {"并发连接数必须是整数。"}, true, "abc", "10", "10"},
      {"10", "12abc", "", {"最大连接数必须是整数。", "POST 限制大小必须是整数。"}, true, "10", "12abc", ""},
      {"50000", "-1", "x", {"并发连接数不应该超过 30000。", "最大连接数不可为负值。", "POST 限制大小必须是整数。"},
       true, "30000", "-1", "x"},
      {"-5", "1", "4294967296", {"并发连接数不可为负值。", "POST 限制大小超出范围。"}, true, "-5", "1", "4294967296"},
      {"1", "1", "-", {"POST 限制大小必须是整数。"}, true, "1", "1", "-"},
  };
  for (const RuleCase& c : cases) {
    // Labels any failure with the row's inputs, because every row runs inside the same test.
    SCOPED_TRACE(std::string(c.connections) + " / " + c.max_connections + " / " + c.limit_post);
    SettingsForm form = Form(c.connections, c.max_connections, c.limit_post);
    // The form is checked in place, so the texts compared below are what the check left in the
    // boxes.
    const SettingsCheck check = CheckSettingsForm(form);
    EXPECT_EQ(check.warnings, c.warnings);
    EXPECT_EQ(check.refused, c.refused);
    EXPECT_EQ(form.connections, c.connections_after);
    EXPECT_EQ(form.max_connections, c.max_connections_after);
    EXPECT_EQ(form.limit_post, c.limit_post_after);
  }
}

class SettingsWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kovra-settings-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside the string's own buffer and returns null on failure, so
    // on success pattern already holds the real folder name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "Kovra.ini").string();
  }
  void TearDown() override {
    // Gives the owner full rights back first, because ReportsAFailedWrite can leave the folder
    // without write permission and remove_all could not delete inside it.
    fs::permissions(folder_, fs::perms::owner_all);
    fs::remove_all(folder_);
  }
  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path folder_;
  std::string path_;
};

TEST_F(SettingsWriteTest, WritesTheSevenKeysInPlaceKeepingTheRest) {
  // The file has CRLF line ends and keys the form does not own (LoadedPlugins and an [SSL]
  // section). The expected text shows MaxConn rewritten where it stands, the missing keys appended
  // at the end of [Settings] in a fixed order, and everything else untouched.
  std::ofstream(path_, std::ios::binary) << "[Settings]\r\nMaxConn=1\r\nLoadedPlugins=a.so\r\n[SSL]\r\nCert=\r\n";
  SettingsForm form = Form("100", "200", "300");
  // The spaces around the address survive into the file, so this value is written untrimmed.
  form.server_admin = " admin@example.test ";
  form.write_access_log = false;
  form.enable_gzip = true;
  form.directory_listing = false;
  ASSERT_TRUE(WriteSettingsForm(path_, form).ok());
  EXPECT_EQ(Contents(),
            "[Settings]\r\nMaxConn=200\r\nLoadedPlugins=a.so\r\nConn=100\r\nLimitBodySize=300\r\n"
            "WriteAccessLog=False\r\nEnableGZIP=True\r\nServerAdmin= admin@example.test \r\n"
            "DirectoryListing=False\r\n[SSL]\r\nCert=\r\n");
}

TEST_F(SettingsWriteTest, ReportsAFailedWrite) {
  // A value the file cannot hold, and a folder that cannot be written, both fail.
  SettingsForm form = Form("1", "1", "1");
  // A value holding CR LF would add a line of its own to the file. The write must fail, and the
  // read back with a fallback of "none" shows no LoadedPlugins key reached the file.
  form.server_admin = "a\r\nLoadedPlugins=evil.so";
  EXPECT_FALSE(WriteSettingsForm(path_, form).ok());
  EXPECT_EQ(platform::ReadProfileString(path_, "Settings", "LoadedPlugins", "none", 100), "none");

  // The root user is not stopped by directory permissions, so the read-only-folder case only runs
  // for other users.
  if (geteuid() != 0) {
    std::ofstream(path_) << "[Settings]\n";
    // Only the folder loses its write bit; the file itself stays writable, and the write must
    // still report failure.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(WriteSettingsForm(path_, Form("1", "1", "1")).ok());
  }
}

}  // namespace
}  // namespace kovra::manager
