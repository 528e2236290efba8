// Start-up of Kovra_ISAPI against ISAPI.ini files and the test extensions.
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/common/tests/fake_host.h"
#include "plugins/isapi/isapi_plugin.h"

namespace kovra::plugins::isapi {
namespace {

using ::testing::ElementsAre;
using kovra::plugins::testing::FakeHost;
namespace fs = std::filesystem;

// Folder holding the built variants of the test extension, fixed at compile time.
const std::string kExtensionDir = KOVRA_TEST_EXTENSION_DIR;

class IsapiLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so afterwards pattern holds the name of the new folder.
    char pattern[] = "/tmp/kovra-isapi-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // The loader reads ISAPI.ini from the Plugins subfolder of the installation folder.
    fs::create_directories(folder_ + "/Plugins");
    // Drains the start-up logs left by earlier tests so that each test sees only its own lines.
    FakeHost::TakeStartupLogs();
  }
  void TearDown() override { fs::remove_all(folder_); }

  void WriteConfig(const std::string& text) {
    // Binary mode keeps the "\r\n" line ends exactly as written.
    std::ofstream(folder_ + "/Plugins/ISAPI.ini", std::ios::binary) << text;
  }

  int32_t Load(int32_t host_version = HOST_INTERFACE_VERSION) {
    // Fills tables_ in place. Tests that load more than once reset tables_ first.
    return LoadIsapiExtensions(folder_, host_version, &FakeHost::Support, tables_);
  }

  std::vector<std::string> ExtensionNames() const {
    std::vector<std::string> names;
    for (const IsapiExtension& extension : tables_.extensions) names.push_back(extension.name);
    return names;
  }

  std::string folder_;
  IsapiTables tables_;
};

TEST_F(IsapiLoadingTest, LoadsUsableExtensionsAndReportsTheRest) {
  // A relative path is taken from the installation folder.
  fs::create_directories(folder_ + "/ext");
  fs::copy_file(kExtensionDir + "/full.so", folder_ + "/ext/copy.so");
  // "nopath" has no key of its own and the list ends with an empty item. In reg_ext, "isa" has no
  // key and the empty item is skipped.
  WriteConfig("[ISAPI]\r\nLoaded=a,nopath,noproc,nover,fails,gone,rel,\r\n"
              "a=" + kExtensionDir + "/full.so\r\n"
              "noproc=" + kExtensionDir + "/no_proc.so\r\n"
              "nover=" + kExtensionDir + "/no_version.so\r\n"
              "fails=" + kExtensionDir + "/version_fails.so\r\n"
              "gone=" + folder_ + "/missing.so\r\n"
              "rel=ext/copy.so\r\n"
              "[Handlers]\r\nreg_ext=dll,isa,,ext\r\ndll=a\r\next=rel\r\n");
  // The working directory is compared before and after, so loading the relative "ext/copy.so" must
  // leave it unchanged.
  char before[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);

  // Returns 1 although five of the seven listed names fail to load.
  EXPECT_EQ(Load(), 1);

  char after[PATH_MAX];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  EXPECT_THAT(ExtensionNames(), ElementsAre("a", "rel"));
  EXPECT_EQ(tables_.extensions[0].version, "6.0");
  EXPECT_EQ(tables_.extensions[0].description, "Kovra test extension");
  EXPECT_NE(tables_.extensions[1].http_extension_proc, nullptr);
  ASSERT_EQ(tables_.mappings.size(), 2u);  // "isa" has no key and the empty item none either
  EXPECT_EQ(tables_.mappings[0].file_extension, "dll");
  EXPECT_EQ(tables_.mappings[0].extension_name, "a");
  EXPECT_EQ(tables_.mappings[1].file_extension, "ext");
  // The log lines follow the order of the Loaded list; the trailing empty item adds none.
  EXPECT_THAT(FakeHost::TakeStartupLogs(),
              ElementsAre("Kovra ISAPI Plugin v1.4", "ISAPI: Failed to load extension: nopath",
                          "ISAPI: Extension: noproc : Unable to locate HttpExtensionProc().",
                          "ISAPI: Extension: nover : Unable to locate GetExtensionVersion().",
                          "ISAPI: Extension: fails : GetExtensionVersion() failed.",
                          "ISAPI: Failed to load extension: gone (" + folder_ +
                              "/missing.so: cannot open shared object file: No such file or directory)"));
}

TEST_F(IsapiLoadingTest, NoExtensionListedKeepsThePluginWithEmptyTables) {
  // Two rounds: no ISAPI.ini at all, and an empty Loaded list whose handler names an extension
  // that never loaded. Both leave the mappings empty.
  for (const char* config : {"", "[ISAPI]\r\nLoaded=\r\n[Handlers]\r\nreg_ext=dll\r\ndll=a\r\n"}) {
    SCOPED_TRACE(config);
    if (*config != '\0') WriteConfig(config);  // the first round has no ISAPI.ini at all
    tables_ = {};
    EXPECT_EQ(Load(), 1);
    EXPECT_TRUE(tables_.extensions.empty());
    EXPECT_TRUE(tables_.mappings.empty());
    EXPECT_THAT(FakeHost::TakeStartupLogs(), ElementsAre("Kovra ISAPI Plugin v1.4", "ISAPI: No extension loaded."));
  }
}

TEST_F(IsapiLoadingTest, RefusesHostsBelowVersionFour) {
  WriteConfig("[ISAPI]\r\nLoaded=a\r\na=" + kExtensionDir + "/full.so\r\n");
  // Host versions below 4 make Load return 0 and load nothing; -1 checks that the comparison is
  // signed.
  for (int32_t version : {3, 0, -1}) {
    EXPECT_EQ(Load(version), 0) << version;
    EXPECT_THAT(FakeHost::TakeStartupLogs(),
                ElementsAre("Kovra ISAPI Plugin v1.4", "ISAPI: Not supported version."));
  }
  EXPECT_TRUE(tables_.extensions.empty());
  // 65540 is 0x10004, which is well above 4 and still accepted.
  for (int32_t version : {4, 5, 65540}) {
    tables_ = {};
    EXPECT_EQ(Load(version), 1) << version;
    EXPECT_EQ(tables_.extensions.size(), 1u);
  }
}

TEST(IsapiVersionWords, SplitTheSignedValue) {
  struct Case {
    uint32_t version;
    int32_t high, low;
  };
  // The version is read as a signed 32-bit value, then divided and taken modulo 65536 with
  // truncation. 0x0001FFFF = 131071 gives 1 and 65535; 0x80000000 = -2147483648 gives -32768 and
  // 0; 0xFFFFFFFF = -1 gives 0 and -1.
  for (const Case& c : {Case{0x00060000, 6, 0}, Case{0x0001FFFF, 1, 65535}, Case{0x80000000u, -32768, 0},
                        Case{0xFFFFFFFFu, 0, -1}}) {
    EXPECT_EQ(VersionHighWord(c.version), c.high) << c.version;
    EXPECT_EQ(VersionLowWord(c.version), c.low) << c.version;
  }
}

TEST(IsapiDescriptor, NeedsNoInitialisation) {
  const char* texts[4] = {};
  // Called without any loading first, so the descriptor strings need no set-up.
  GetIsapiPluginDesc(&texts[0], &texts[1], &texts[2], &texts[3]);
  EXPECT_STREQ(texts[0], "ISAPI 扩展支持");
  EXPECT_STREQ(texts[1], "1.4");
  EXPECT_STREQ(texts[2], "Zentor");
  EXPECT_STREQ(texts[3], "提供ISAPI扩展的支持。");
}

}  // namespace
}  // namespace kovra::plugins::isapi
