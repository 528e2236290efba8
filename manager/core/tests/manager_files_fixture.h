// A temporary installation folder with Config/ and Hosts/ for the manager's file-edit tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kovra::manager {

class ManagerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-manager-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in the string's own buffer, so pattern names the new
    // folder. On failure the fatal assertion ends SetUp and the test body does not run.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/Config");
    std::filesystem::create_directories(folder_ + "/Hosts");
    // Only the path is set; Kovra.ini itself is not created.
    config_ = folder_ + "/Config/Kovra.ini";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Reads the whole file as raw bytes; a missing file comes back as an empty string.
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  std::string folder_;
  std::string config_;
};

}  // namespace kovra::manager
