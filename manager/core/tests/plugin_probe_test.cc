/*
 * Tests plug-in loading checks on prebuilt test plug-ins kept beside the KOVRA_DIST_DIR tree.
 * ProbePlugin reads a plug-in's descriptor in a child process and sorts out crashes, hangs and
 * unloadable files. CheckSharedObjectFile inspects the ELF header. InstallPluginFile copies a
 * plug-in into place only when it passes both checks. Each test gets a temporary folder with an
 * empty Plugins folder and a text file named like a .so. Without KOVRA_DIST_DIR every test is
 * skipped.
 */
#include "manager/core/plugin_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "manager/core/plugin_install.h"

namespace kovra::manager {
namespace {

namespace fs = std::filesystem;

// An empty path when the variable is unset, which SetUp turns into a skip.
fs::path DistFolder() {
  const char* dist = getenv("KOVRA_DIST_DIR");
  return dist == nullptr ? fs::path() : fs::path(dist);
}
// The test plug-ins are built beside the installation tree.
fs::path TestPlugin(const char* name) { return DistFolder().parent_path() / "test-plugins" / name; }

class PluginProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DistFolder().empty()) GTEST_SKIP() << "KOVRA_DIST_DIR is not set";
    std::string pattern = (fs::temp_directory_path() / "kovra-probe-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directory(folder_ / "Plugins");
    std::ofstream(folder_ / "text.so") << "not a shared object\n";
  }
  void TearDown() override {
    // folder_ stays empty when SetUp skipped before making it.
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  fs::path folder_;
};

TEST_F(PluginProbeTest, ReadsTheDescriptorInAChildProcess) {
  const PluginProbe full = ProbePlugin(TestPlugin("test_full.so"));
  ASSERT_EQ(full.status, PluginProbeStatus::kDescribed) << full.detail;
  EXPECT_EQ(full.description.name, "TestPlugin");
  EXPECT_EQ(full.description.version, "1.0");
  EXPECT_EQ(full.description.author, "tests");
  EXPECT_EQ(full.description.description, "exercises the host functions");

  EXPECT_EQ(ProbePlugin(TestPlugin("test_no_descriptor.so")).status, PluginProbeStatus::kNoDescriptor);
  // A constructor that crashes ends only the child.
  const PluginProbe crashed = ProbePlugin(TestPlugin("test_crash_on_load.so"));
  EXPECT_EQ(crashed.status, PluginProbeStatus::kFailed);
  EXPECT_FALSE(crashed.detail.empty());
  // One that never finishes loading is killed at the time limit.
  const PluginProbe hung = ProbePlugin(TestPlugin("test_hang_on_load.so"), std::chrono::milliseconds(300));
  EXPECT_EQ(hung.status, PluginProbeStatus::kFailed);
  EXPECT_EQ(hung.detail, "插件进程没有在限定时间内结束");
  // A file that is not a shared object and one that does not exist both count as unloadable, each
  // with a reason.
  for (const fs::path& refused : {folder_ / "text.so", folder_ / "missing.so"}) {
    const PluginProbe probe = ProbePlugin(refused);
    EXPECT_EQ(probe.status, PluginProbeStatus::kCannotLoad) << refused;
    EXPECT_FALSE(probe.detail.empty());
  }
}

TEST_F(PluginProbeTest, ChecksTheElfHeader) {
  EXPECT_EQ(CheckSharedObjectFile(TestPlugin("test_full.so")).value(), SharedObjectCheck::kLoadable);
  EXPECT_EQ(CheckSharedObjectFile(folder_ / "text.so").value(), SharedObjectCheck::kNotSharedObject);
  // A missing file gives no check result but a failed status carrying ENOENT.
  EXPECT_EQ(CheckSharedObjectFile(folder_ / "missing.so").status().error_number(), ENOENT);
  // The same header with another machine number.
  std::string header;
  {
    std::ifstream in(TestPlugin("test_full.so"), std::ios::binary);
    header.resize(64);
    in.read(header.data(), 64);
  }
  // Byte 18 is where the ELF header's machine field begins. Flipping one bit there leaves the
  // magic and class intact, so only the machine check differs.
  header[18] = static_cast<char>(header[18] ^ 0x40);
  std::ofstream(folder_ / "other.so", std::ios::binary) << header;
  EXPECT_EQ(CheckSharedObjectFile(folder_ / "other.so").value(), SharedObjectCheck::kOtherMachine);
}

TEST_F(PluginProbeTest, InstallsByCopyAndRenameAndRefusesWhatCannotLoad) {
  const std::string destination = folder_ / "Plugins" / "mine.so";
  std::ofstream(destination) << "old file";
  struct stat old_file;
  ASSERT_EQ(stat(destination.c_str(), &old_file), 0);

  // Each refusal here (a text file, a plug-in that crashes when probed, a missing source) must
  // leave the existing destination as it was.
  EXPECT_EQ(InstallPluginFile(folder_ / "text.so", destination).status, PluginInstallStatus::kNotSharedObject);
  EXPECT_EQ(InstallPluginFile(TestPlugin("test_crash_on_load.so"), destination).status,
            PluginInstallStatus::kCannotLoad);
  const PluginInstallResult missing = InstallPluginFile(folder_ / "missing.so", destination);
  EXPECT_EQ(missing.status, PluginInstallStatus::kCopyFailed);
  EXPECT_EQ(missing.error_number, ENOENT);
  std::ifstream unchanged(destination);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(unchanged), {}), "old file");

  ASSERT_EQ(InstallPluginFile(TestPlugin("test_full.so"), destination).status, PluginInstallStatus::kInstalled);
  struct stat new_file;
  ASSERT_EQ(stat(destination.c_str(), &new_file), 0);
  EXPECT_NE(new_file.st_ino, old_file.st_ino);  // a new file, renamed over the old one
  // The size equals the source's, so the whole file was copied.
  EXPECT_EQ(new_file.st_size, static_cast<off_t>(fs::file_size(TestPlugin("test_full.so"))));
  EXPECT_EQ(ProbePlugin(destination).description.name, "TestPlugin");
  // Chosen from the plug-in folder itself: nothing to copy.
  EXPECT_EQ(InstallPluginFile(destination, destination).status, PluginInstallStatus::kInstalled);
  // Nothing temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "Plugins"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kovra::manager
