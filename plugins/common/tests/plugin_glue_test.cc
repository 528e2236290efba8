/*
 * Tests the glue shared by the plug-ins: the start-up version check and announcement, set-up
 * messages, the descriptor texts, reading a server variable through the host's cut buffer, logging
 * multi-line text, and GuardedHook turning an exception into an answer the interface understands.
 * Start-up calls use server 0, so their lines land in FakeHost's shared start-up record.
 */
#include "plugins/common/plugin_glue.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "plugins/common/tests/fake_host.h"

namespace kovra::plugins {
namespace {

using testing::FakeHost;

TEST(PluginStartTest, RefusesHostVersionsBelowFour) {
  // The start-up record is shared by all hosts, so lines left by earlier tests are cleared first.
  FakeHost::TakeStartupLogs();
  const struct {
    int32_t host_version;
    bool accepted;
  } cases[] = {{3, false}, {0, false}, {-1, false}, {INT32_MIN, false}, {4, true}, {5, true}, {65540, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(StartPlugin(kCgiPluginIdentity, c.host_version, &FakeHost::Support), c.accepted) << c.host_version;
    // The announcement is logged for every version; a refusal adds one more line after it.
    std::vector<std::string> expected = {"Kovra CGI Plugin v2.3"};
    if (!c.accepted) expected.push_back("CGI: Not supported version.");
    EXPECT_EQ(FakeHost::TakeStartupLogs(), expected) << c.host_version;
  }
}

TEST(PluginStartTest, StatusMonitorAnnouncesNothingAndAcceptsAnyVersion) {
  FakeHost::TakeStartupLogs();
  // The status monitor accepts even version 0 and logs no announcement.
  EXPECT_TRUE(StartPlugin(kStatusPluginIdentity, 0, &FakeHost::Support));
  EXPECT_TRUE(FakeHost::TakeStartupLogs().empty());
}

TEST(PluginStartTest, SetupMessagesAreLoggedAlone) {
  FakeHost::TakeStartupLogs();
  ReportSetupMessage(&FakeHost::Support, "CGI: something");
  EXPECT_EQ(FakeHost::TakeStartupLogs(), std::vector<std::string>{"CGI: something"});
}

TEST(PluginDescriptorTest, PointsAtTheStaticTexts) {
  const char* texts[4] = {};
  DescribePlugin(kProcessPoolPluginIdentity, &texts[0], &texts[1], &texts[2], &texts[3]);
  EXPECT_STREQ(texts[0], "FastCGI 进程池");
  EXPECT_STREQ(texts[1], "2.3");
  EXPECT_STREQ(texts[2], "Zentor");
  // The description is compared by pointer: DescribePlugin hands out the identity's own text.
  EXPECT_EQ(texts[3], kProcessPoolPluginIdentity.description);
}

TEST(ServerVariableTextTest, UnknownEmptyAndLongestValues) {
  FakeHost host;
  host.variables["EMPTY"] = "";
  // The fake cuts every value to 2047 bytes, leaving room for the terminator in the 2048-byte
  // buffer; "LONGER" shows the cut.
  host.variables["LONG"] = std::string(2047, 'v');
  host.variables["LONGER"] = std::string(5000, 'w');
  PluginRequestBlock* block = host.Block();
  auto text = [&](const char* name) {
    return GetServerVariableText(block->get_server_variable, block->server, block->conn_id, name);
  };
  // An unknown name and an empty value both give the empty text.
  EXPECT_EQ(text("UNKNOWN"), "");
  EXPECT_EQ(text("EMPTY"), "");
  EXPECT_EQ(text("LONG"), std::string(2047, 'v'));
  EXPECT_EQ(text("LONGER"), std::string(2047, 'w'));
}

TEST(LogLinesTest, EachLineIsOneLogCall) {
  FakeHost host;
  PluginRequestBlock* block = host.Block();
  // CRLF ends and the empty line between them make three log calls, with no empty line logged.
  LogTextLines(block->server_support, block->server, block->conn_id, "a\nb\r\n\r\nc");
  EXPECT_EQ(host.Logs(), (std::vector<std::string>{"a", "b", "c"}));
}

// Throws from inside the hook to exercise GuardedHook's catch.
int32_t ThrowingHook(PluginRequestBlock*, int32_t, uintptr_t, uintptr_t) { throw std::bad_alloc(); }

// A hook that throws never lets it out: a request hook ends its request with a 500 page, any other
// hook drops the connection, and either way one line says why.
TEST(GuardedHookTest, AFailedHookEndsItsRequestThroughTheInterface) {
  const struct {
    int32_t event;
    int32_t result;
    size_t pages;
  } cases[] = {{HOOK_REQUEST, HOOK_RESULT_STOP, 1}, {HOOK_SEND, HOOK_RESULT_DISCONNECT, 0},
               {HOOK_BODY, HOOK_RESULT_DISCONNECT, 0}, {HOOK_CLOSE, HOOK_RESULT_CONTINUE, 0}};
  for (const auto& c : cases) {
    // A fresh host per case keeps each case's pages and log lines apart.
    FakeHost host;
    EXPECT_EQ(GuardedHook<ThrowingHook>(host.Block(), c.event, 0, 0), c.result) << c.event;
    const std::vector<testing::HostEvent> pages = host.EventsOf(testing::HostEvent::kStatus);
    ASSERT_EQ(pages.size(), c.pages) << c.event;
    if (!pages.empty()) {
      EXPECT_EQ(pages[0].status, 500);
    }
    // The single log line carries the exception's own text after "A hook failed: ".
    EXPECT_EQ(host.Logs(), (std::vector<std::string>{"A hook failed: std::bad_alloc"})) << c.event;
  }
}

}  // namespace
}  // namespace kovra::plugins
