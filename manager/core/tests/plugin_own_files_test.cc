/*
 * Tests PreparePluginOwnFile, which makes sure one of the plug-ins' own settings files exists in
 * the Plugins folder. It reports through its out flag whether it created the file. The fixture
 * adds a Plugins folder with mode 0755 to the shared temporary installation. The tests then loosen
 * that mode, swap the folder or its file for links, or run as another account. Each checks the
 * returned status and that no file outside the folder was changed or made.
 */
#include "manager/core/plugin_own_files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // Setting 0755 outright keeps a loose umask from leaving the folder group-writable, which the
    // function would refuse.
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
  // A key the sample does not set yields the supplied default, so a fresh file configures nothing.
  EXPECT_EQ(platform::ReadProfileString(plugins_ + "/ISAPI.ini", "ISAPI", "Loaded", "none", 100), "none");
  EXPECT_EQ(platform::ReadProfileString(plugins_ + "/Kovra_FPM.ini", "Kovra-FPM", "applications", "none", 100), "none");

  Put(plugins_ + "/ISAPI.ini", "[ISAPI]\r\nLoaded=x\r\n");
  // Preset to true so the test sees the function clear it for a file that already exists.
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
  // Each case starts again from a plain 0755 folder and removes any '.real' folder an earlier case
  // left behind a link.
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
    // The link's target is neither overwritten nor, for the dangling link, created.
    EXPECT_EQ(Get(outside), "kept");
    EXPECT_FALSE(fs::exists(outside + ".new"));
  }
}

// An account that is not the folder's owner: a folder of another account is refused, root's folder
// is trusted, and where that account may not create the file it is told so by the system's reason.
TEST_F(PluginOwnFilesTest, AnotherAccountTrustsRootsFolderAndHearsWhyItCannotCreate) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account is only to be had as root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  // mkdtemp made the folder 0700; nobody must be able to pass through it to reach Plugins.
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  Put(plugins_ + "/ISAPI.ini", "[ISAPI]\r\n");

  // Run as nobody in a child; its exit code says which case failed.
  const auto as_nobody = [&](auto check) {
    // The check runs in a forked child, so only that process changes account. The group is dropped
    // before the user, since after setuid it could not be changed. _exit skips the copied test
    // framework's exit handlers. Exit code 100 means the switch failed, and 200 means the child
    // did not exit normally.
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
      ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
  };
  const std::string plugins = plugins_;
  EXPECT_EQ(as_nobody([&] {
              bool created = true;
              return PreparePluginOwnFile(plugins, kIsapiOwnFile, &created).ok() && !created ? 0 : 1;
            }),
            0)
      << "an existing file in root's folder is handed on";
  EXPECT_EQ(as_nobody([&] {
              bool created = true;
              const platform::Status made = PreparePluginOwnFile(plugins, kFpmOwnFile, &created);
              // rfind from position 0 tests that the reason begins with this prefix.
              return !made.ok() && !created && made.what().rfind("无法创建文件：", 0) == 0 ? 0 : 1;
            }),
            0)
      << "a file nobody may not create is refused with the system's reason";
  EXPECT_FALSE(fs::exists(plugins_ + "/Kovra_FPM.ini"));

  // Once the folder belongs to nobody, root refuses it with the same reason as a folder others may
  // write.
  ASSERT_EQ(chown(plugins_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  bool created = true;
  const platform::Status ready = PreparePluginOwnFile(plugins_, kFpmOwnFile, &created);
  EXPECT_EQ(ready.what(), "Plugins 文件夹可被其他账户写入，不在其中创建或打开文件。");
  EXPECT_FALSE(created);
}

}  // namespace
}  // namespace kovra::manager
