#include "platform/account_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace kovra::platform {
namespace {

// A folder of root's with a closed and an open subfolder.
class AccountAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "asking for another account needs root";
    std::optional<Account> found = FindServiceAccount();
    if (!found) GTEST_SKIP() << "no unprivileged account here";
    account_ = *found;
    char pattern[] = "/tmp/kovra-access-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/closed").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/closed/inner").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/open").c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  Account account_;
  std::string root_;
};

TEST_F(AccountAccessTest, TheKernelAnswersAsTheAccountNotAsRoot) {
  struct Case {
    const char* path;
    int mode;
    int error;
  };
  const Case cases[] = {
      {"/open", X_OK, 0},
      {"/open", R_OK | X_OK, 0},
      {"/closed", X_OK, EACCES},
      {"/closed/inner", X_OK, EACCES},  // open itself, behind a closed folder
      {"/missing", X_OK, ENOENT},
  };
  for (const Case& c : cases) {
    const Status answer = CheckAccountAccess(account_, root_ + c.path, c.mode);
    EXPECT_EQ(answer.error_number(), c.error) << c.path << ": " << answer.ToString();
    // The caller itself is still root, and reaches everything that exists.
    EXPECT_EQ(geteuid(), 0u);
  }
  // Root's own account passes the closed folder.
  Account root{"root", 0, 0, {0}};
  EXPECT_TRUE(CheckAccountAccess(root, root_ + "/closed/inner", X_OK).ok());
}

}  // namespace
}  // namespace kovra::platform
