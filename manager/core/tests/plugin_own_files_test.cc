#include "manager/core/plugin_own_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "manager_files_fixture.h"
#include "platform/ini_profile.h"

namespace kovra::manager {
namespace {

namespace fs = std::filesystem;

class PluginOwnFilesTest : public ManagerFilesTest {
 protected:
  void SetUp() override {
    ManagerFilesTest::SetUp();
    plugins_ = folder_ + "/Plugins";
    fs::create_directories(plugins_);
    ASSERT_EQ(chmod(plugins_.c_str(), 0755), 0);
  }
  std::string plugins_;
};

// A missing file is made with its sample, which the plug-in reads as nothing configured; a file
// that is there is left as it is.
TEST_F(PluginOwnFilesTest, MakesAMissingFileWithItsSampleAndKeepsAnExistingOne) {
  for (const PluginOwnFile* file : {&kIsapiOwnFile, &kFpmOwnFile, &kRewriteOwnFile}) {
    SCOPED_TRACE(std::string(file->name));
    bool created = false;
    ASSERT_TRUE(PreparePluginOwnFile(plugins_, *file, &created).ok());
    EXPECT_TRUE(created);
    EXPECT_EQ(Get(plugins_ + "/" + std::string(file->name)), file->sample);
  }
  EXPECT_EQ(platform::ReadProfileString(plugins_ + "/ISAPI.ini", "ISAPI", "Loaded", "none", 100), "none");
  EXPECT_EQ(platform::ReadProfileString(plugins_ + "/Kovra_FPM.ini", "Kovra-FPM", "applications", "none", 100), "none");

  Put(plugins_ + "/ISAPI.ini", "[ISAPI]\r\nLoaded=x\r\n");
  bool created = true;
  ASSERT_TRUE(PreparePluginOwnFile(plugins_, kIsapiOwnFile, &created).ok());
  EXPECT_FALSE(created);
  EXPECT_EQ(Get(plugins_ + "/ISAPI.ini"), "[ISAPI]\r\nLoaded=x\r\n");
}

// Nothing is made or handed on where another account could put a file or a link of its own.
TEST_F(PluginOwnFilesTest, RefusesFoldersOthersMayWriteAndLinks) {
  const std::string outside = folder_ + "/outside.ini";
  Put(outside, "kept");
  struct Case {
    const char* what;
    void (*prepare)(const std::string& plugins, const std::string& outside);
    const char* reason;
  } cases[] = {
      {"a folder everyone may write",
       [](const std::string& plugins, const std::string&) { chmod(plugins.c_str(), 0777); },
       "Plugins 文件夹可被其他账户写入，不在其中创建或打开文件。"},
      {"a folder its group may write",
       [](const std::string& plugins, const std::string&) { chmod(plugins.c_str(), 0775); },
       "Plugins 文件夹可被其他账户写入，不在其中创建或打开文件。"},
      {"a folder that is a link",
       [](const std::string& plugins, const std::string&) {
         fs::rename(plugins, plugins + ".real");
         fs::create_directory_symlink(plugins + ".real", plugins);
       },
       "Plugins 不是文件夹。"},
      {"a file that is a link",
       [](const std::string& plugins, const std::string& outside) {
         fs::create_symlink(outside, plugins + "/Kovra_FPM.ini");
       },
       "它不是普通文件。"},
      {"a dangling link", [](const std::string& plugins, const std::string& outside) {
         fs::create_symlink(outside + ".new", plugins + "/Kovra_FPM.ini");
       },
       "它不是普通文件。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(plugins_ + ".real");
    fs::remove_all(plugins_);
    fs::create_directories(plugins_);
    ASSERT_EQ(chmod(plugins_.c_str(), 0755), 0);
    c.prepare(plugins_, outside);
    bool created = true;
    const platform::Status ready = PreparePluginOwnFile(plugins_, kFpmOwnFile, &created);
    EXPECT_FALSE(ready.ok());
    EXPECT_EQ(ready.what(), c.reason);
    EXPECT_FALSE(created);
    EXPECT_EQ(Get(outside), "kept");
    EXPECT_FALSE(fs::exists(outside + ".new"));
  }
}

}  // namespace
}  // namespace kovra::manager
