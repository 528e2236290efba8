/*
 * Tests the switch rule and the start-up settings readers end to end. Each row writes an optional
 * Kovra.ini into a temporary directory, runs ReadCoreSettings and then ReadServingSettings on its
 * result, and compares every field and the number of problem lines. A last test checks the
 * 2047-byte cut and the fallbacks of ReadIniText.
 */
#include "server/config/server_settings.h"

#include <string>

#include <gtest/gtest.h>

#include "server/files/tests/temp_dir.h"

namespace kovra {
namespace {

using testing::TempDir;
using testing::WriteFileBytes;

TEST(IsSwitchOnTest, OnlyTrueInAnyCaseIsOn) {
  for (const char* on : {"True", "TRUE", "true", "tRuE"}) EXPECT_TRUE(IsSwitchOn(on)) << on;
  // Only the exact word counts, in any case: a trailing blank, an extra letter or another word for
  // yes leaves the switch off.
  for (const char* off : {"", "1", "yes", "False", "on", "Truex", "True ", "T"}) EXPECT_FALSE(IsSwitchOn(off)) << off;
}

struct SettingsCase {
  const char* name;
  const char* file;  // nullptr: no settings file at all
  ServerSettings core;
  HostInfo host;
  size_t problems = 0;  // log lines due at the worker's start
};

class ReadSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ReadSettingsTest, ReadsEveryStartUpKey) {
  const SettingsCase& c = GetParam();
  TempDir dir;
  if (c.file) WriteFileBytes(dir.File("Config/Kovra.ini"), c.file);

  const ServerSettings settings = ReadCoreSettings(dir.path());
  // Runs after ReadCoreSettings and takes its result, so it reuses the file that call kept rather
  // than reading the disk again.
  const HostInfo host = ReadServingSettings(dir.path(), settings);

  EXPECT_EQ(settings.settings_path, dir.path() + "/Config/Kovra.ini");
  EXPECT_EQ(settings.MaxConn, c.core.MaxConn);
  EXPECT_EQ(settings.LimitBodySize, c.core.LimitBodySize);
  EXPECT_EQ(settings.WriteAccessLog, c.core.WriteAccessLog);
  EXPECT_EQ(host.EnableGZIP, c.host.EnableGZIP);
  EXPECT_EQ(host.ServerAdmin, c.host.ServerAdmin);
  EXPECT_EQ(host.DirectoryListing, c.host.DirectoryListing);
  EXPECT_EQ(host.upload_prefix, dir.path() + "/UploadTemp/Kovra_");
  EXPECT_EQ(settings.problems.size(), c.problems);
}

ServerSettings Core(int32_t max_conn, int32_t limit_body_size, bool write_access_log) {
  ServerSettings settings;
  settings.MaxConn = max_conn;
  settings.LimitBodySize = limit_body_size;
  settings.WriteAccessLog = write_access_log;
  return settings;
}

HostInfo Host(bool gzip, std::string admin, bool listing) {
  HostInfo host;
  host.EnableGZIP = gzip;
  host.ServerAdmin = std::move(admin);
  host.DirectoryListing = listing;
  return host;
}

// OddValues shows that leading blanks and trailing junk still parse to 25000, that letters alone
// give a LimitBodySize of 0, which is in range, and that EnableGZIP=1 is off. NegativeAndCapitals
// shows that section and key names match in any case, and that --12 fails MaxConn's range check
// and is noted once. EmptyTextIsKept: an empty ServerAdmin overrides its default, while an empty
// MaxConn fails the range check.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadSettingsTest,
    ::testing::Values(
        SettingsCase{"NoFile", nullptr, Core(30000, 8192, true), Host(true, "webmaster", true), 1},
        SettingsCase{"NoSettingsSection", "[Handler]\r\nreg_ext=php\r\nMaxConn=5\r\n", Core(30000, 8192, true),
                     Host(true, "webmaster", true)},
        SettingsCase{"OddValues",
                     "[Settings]\r\nMaxConn=  25000abc\r\nLimitBodySize=abc\r\nWriteAccessLog=true\r\n"
                     "EnableGZIP=1\r\nServerAdmin=admin@example.org\r\nDirectoryListing=\r\n",
                     Core(25000, 0, true), Host(false, "admin@example.org", false)},
        SettingsCase{"NegativeAndCapitals",
                     "[settings]\r\nmaxconn=--12\r\nLIMITBODYSIZE=-\r\nWriteAccessLog=FALSE\r\n"
                     "EnableGZIP=TRUE\r\nDirectoryListing=yes\r\n",
                     Core(30000, 0, false), Host(true, "webmaster", false), 1},
        SettingsCase{"OutOfRangeNumbersGetTheirDefaults", "[Settings]\r\nMaxConn=0\r\nLimitBodySize=-1\r\n",
                     Core(30000, 8192, true), Host(true, "webmaster", true), 2},
        SettingsCase{"EmptyTextIsKept", "[Settings]\r\nServerAdmin=\r\nMaxConn=\r\n", Core(30000, 8192, true),
                     Host(true, "", true), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadIniTextTest, SeesAtMost2047Bytes) {
  TempDir dir;
  const std::string path = dir.File("Kovra.ini");
  // 3000 characters against the 2048-byte buffer leave 2047, since one byte of the buffer is not
  // given to the value.
  WriteFileBytes(path, "[Settings]\r\nServerAdmin=" + std::string(3000, 'a') + "\r\n");
  EXPECT_EQ(ReadIniText(path, "Settings", "ServerAdmin", ""), std::string(2047, 'a'));
  EXPECT_EQ(ReadIniText(path, "Settings", "Missing", "fallback"), "fallback");
  // A missing file is not an error for ReadIniText; the default comes back, whereas
  // ReadIniTextOfReadableFile would fail.
  EXPECT_EQ(ReadIniText(dir.File("none.ini"), "Settings", "ServerAdmin", "webmaster"), "webmaster");
}

}  // namespace
}  // namespace kovra
