#include "manager/core/update_check.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "manager/core/tests/real_worker.h"

namespace kovra::manager {
namespace {

using namespace std::string_literals;

TEST(PublishedVersionText, IsJudgedByTheProductWordAndTheExactIdentity) {
  const struct {
    std::string text;
    PublishedVersionVerdict verdict;
  } cases[] = {
      {"Kovra/0.4.6", PublishedVersionVerdict::kUpToDate},
      {"kovra/0.5.0", PublishedVersionVerdict::kNewerVersion},      // lower-case product word
      {"Kovra/0.4.6\r\n", PublishedVersionVerdict::kNewerVersion},  // a line end is a difference
      {"KOVRA/0.4.6", PublishedVersionVerdict::kNewerVersion},
      {"<html><body><h1>502 Bad Gateway</h1></body></html>", PublishedVersionVerdict::kUnreachable},
      {"", PublishedVersionVerdict::kUnreachable},
      {"Kovr", PublishedVersionVerdict::kUnreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgePublishedVersionText(c.text), c.verdict) << c.text;
}

TEST(UpdateServerAddress, ComesFromTheSettingsAndHasNoPreset) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kovra-ini-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string ini = pattern + "/Kovra.ini";
  std::ofstream(ini) << "[Settings]\r\nMaxConn=30000\r\n";
  EXPECT_EQ(ReadUpdateServerAddress(ini), "");
  std::ofstream(ini) << "[Settings]\r\nUpdateServer = http://updates.example.org:8080/ \r\n";
  EXPECT_EQ(ReadUpdateServerAddress(ini), "http://updates.example.org:8080/");
  EXPECT_EQ(ReadUpdateServerAddress(pattern + "/missing.ini"), "");
  std::filesystem::remove_all(pattern);
}

// A Kovra site serves the update server's files: each case lives under a folder of its own, which
// the address of the update server carries as a path prefix.
class UpdateCheckAgainstRealServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installation_ = new testing::RealWorkerInstallation();
    if (!installation_->Ready()) return;
    installation_->WriteFile("site/newer/Kovra/version.txt", "kovra/0.5.0");
    installation_->WriteFile("site/crlf/Kovra/version.txt", "Kovra/0.4.6\r\n");
    installation_->WriteFile("site/same/Kovra/version.txt", "Kovra/0.4.6");
    installation_->WriteFile("site/nul/Kovra/version.txt", "Kovra/0.4.6\0<garbage>"s);
    installation_->WriteFile("site/html/Kovra/version.txt", "<html><body>Service unavailable</body></html>");
    installation_->WriteFile("site/large/Kovra/version.txt", "Kovra/0.5.0" + std::string(70 * 1024, ' '));
    installation_->WriteFile("site/kovra.php", "not used");
    started_ = installation_->StartWorker();
  }
  static void TearDownTestSuite() {
    delete installation_;
    installation_ = nullptr;
  }
  void SetUp() override {
    if (!installation_->Ready()) GTEST_SKIP() << "KOVRA_DIST_DIR holds no Kovra";
    ASSERT_TRUE(started_) << "the worker did not start";
  }
  static std::string Address(const std::string& folder) { return installation_->SiteAddress() + "/" + folder; }

  static testing::RealWorkerInstallation* installation_;
  static bool started_;
};
testing::RealWorkerInstallation* UpdateCheckAgainstRealServer::installation_ = nullptr;
bool UpdateCheckAgainstRealServer::started_ = false;

TEST_F(UpdateCheckAgainstRealServer, TheBodyOfA200AnswerIsTheVersionText) {
  const struct {
    std::string folder;
    std::string text;
    PublishedVersionVerdict verdict;
  } cases[] = {
      {"newer", "kovra/0.5.0", PublishedVersionVerdict::kNewerVersion},
      {"crlf", "Kovra/0.4.6\r\n", PublishedVersionVerdict::kNewerVersion},
      {"same", "Kovra/0.4.6", PublishedVersionVerdict::kUpToDate},
      {"same/", "Kovra/0.4.6", PublishedVersionVerdict::kUpToDate},  // a trailing slash on the address
      {"nul", "Kovra/0.4.6", PublishedVersionVerdict::kUpToDate},    // up to the first NUL byte
      {"html", "<html><body>Service unavailable</body></html>", PublishedVersionVerdict::kUnreachable},
  };
  for (const auto& c : cases) {
    const std::string text = FetchPublishedVersionText(Address(c.folder));
    EXPECT_EQ(text, c.text) << c.folder;
    EXPECT_EQ(JudgePublishedVersionText(text), c.verdict) << c.folder;
  }
}

TEST_F(UpdateCheckAgainstRealServer, EverythingButABoundedOkAnswerGivesNoText) {
  // The server's own 404 page names the server ("Kovra Web Server"): taken as a text it would read
  // as a newer published version.
  EXPECT_EQ(FetchPublishedVersionText(Address("missing")), "");
  EXPECT_EQ(FetchPublishedVersionText(Address("large")), "");
  EXPECT_EQ(FetchPublishedVersionText(""), "");
  EXPECT_EQ(FetchPublishedVersionText("file://" + installation_->Root() + "/site/same"), "");
  // Nothing listens on a port that was free a moment ago.
  EXPECT_EQ(FetchPublishedVersionText("http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())), "");
  // A server that takes the connection and never answers: a cancelled fetch ends all the same.
  {
    const int port = testing::FreeLoopbackPort();
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    const std::atomic<bool> cancel{true};
    UpdateFetchLimits limits;
    limits.total_timeout_ms = 600000;
    limits.cancel = &cancel;
    EXPECT_EQ(FetchPublishedVersionText("http://127.0.0.1:" + std::to_string(port), limits), "");
    close(silent);
  }
  // The page of the update window goes through the same fetch with its own path.
  EXPECT_EQ(FetchFromUpdateServer(installation_->SiteAddress(), "/kovra.php"), std::optional<std::string>("not used"));
}

}  // namespace
}  // namespace kovra::manager
