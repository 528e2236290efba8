/*
 * Checks ReadStartupSettings, which reads the server's startup keys from the [Settings] section of
 * an INI file into typed values, and SettingsFormFrom, which turns those values into the texts of
 * the settings form. Missing keys take the server's defaults. Numbers are read the way atoi reads
 * them, and a flag is on only when its text is "true" in any mix of case.
 */
#include "manager/core/startup_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "manager/core/settings_form.h"

namespace kovra::manager {
namespace {

class StartupSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kovra-manager-settings-XXXXXX";
    folder_ = mkdtemp(pattern);
    path_ = folder_ + "/Kovra.ini";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string folder_, path_;
};

// The defaults are the server's: the page shows what a started server would use.
TEST_F(StartupSettingsTest, MissingKeysGiveTheServersDefaults) {
  // Only LoadedPlugins is present, so every other value falls back to its default.
  Write("[Settings]\r\nLoadedPlugins=\r\n");
  const StartupSettings settings = ReadStartupSettings(path_);
  EXPECT_EQ(settings.connections, 30000);
  EXPECT_EQ(settings.max_connections, 30000);
  EXPECT_EQ(settings.limit_body_size_kib, 8192);
  EXPECT_EQ(settings.server_admin, "webmaster");
  EXPECT_TRUE(settings.write_access_log);
  EXPECT_TRUE(settings.enable_gzip);
  EXPECT_TRUE(settings.directory_listing);
  // The form shows the numbers as plain decimal text and copies the admin text over unchanged.
  const SettingsForm form = SettingsFormFrom(ReadStartupSettings(path_));
  EXPECT_EQ(form.connections, "30000");
  EXPECT_EQ(form.max_connections, "30000");
  EXPECT_EQ(form.limit_post, "8192");
  EXPECT_EQ(form.server_admin, "webmaster");
}

TEST_F(StartupSettingsTest, NumbersReadLikeAtoiAndOnlyTrueIsTrue) {
  // The section is written in lower case and is still found, so the section lookup ignores case.
  // "abc" reads as 0, "120xyz" as 120, and " -5" keeps its sign after the leading space.
  // EnableGZIP=1 and DirectoryListing=yes both read as off.
  Write("[settings]\r\nConn=abc\r\nMaxConn=120xyz\r\nLimitBodySize= -5\r\nServerAdmin=root@example.test\r\n"
        "WriteAccessLog=true\r\nEnableGZIP=1\r\nDirectoryListing=yes\r\n");
  const StartupSettings settings = ReadStartupSettings(path_);
  EXPECT_EQ(settings.connections, 0);
  EXPECT_EQ(settings.max_connections, 120);
  EXPECT_EQ(settings.limit_body_size_kib, -5);
  EXPECT_EQ(settings.server_admin, "root@example.test");
  EXPECT_TRUE(settings.write_access_log);
  EXPECT_FALSE(settings.enable_gzip);
  EXPECT_FALSE(settings.directory_listing);
  // Only the case of the letters may vary: a trailing space, "1", "yes" or a shortened form are
  // all false.
  for (const char* text : {"TRUE", "True", "tRuE"}) EXPECT_TRUE(SettingIsTrue(text)) << text;
  for (const char* text : {"", "1", "yes", "TRUE ", "T"}) EXPECT_FALSE(SettingIsTrue(text)) << text;
}

}  // namespace
}  // namespace kovra::manager
