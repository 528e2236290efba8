#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/repeated_failure_log.h"
#include "plugins/common/status_line.h"
#include "plugins/common/tests/fake_host.h"

namespace kovra::plugins {
namespace {

TEST(CompleteStatusLineTest, CodeAloneGetsThePhraseOfTheStatusTable) {
  const struct {
    std::string_view line;
    std::string completed;  // empty: the line stays as it is
  } cases[] = {
      {"Status: 404", "Status: 404 Not Found"},
      {"status:204", "Status: 204 No Content"},
      {"STATUS:   503\t", "Status: 503 Service Unavailable"},
      {"Status: 299", "Status: 299 Unknown"},
      {"Status: 1000", "Status: 1000 Unknown"},  // out of range as before: the host answers 502
      {"Status: 0304", "Status: 0304 Not Modified"},
      {"Status: 404 Not Here", ""},
      {"Status: 404 ", ""},  // an empty reason phrase is the program's own
      {"Status: 0", ""},
      {"Status: abc", ""},
      {"Status:", ""},
      {"X-Status: 404", ""},
      {"Status", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CompleteStatusLine(c.line), c.completed) << c.line;
}

TEST(ImpliedRedirectStatusLineTest, LocationWithoutStatusIsAFoundRedirect) {
  const struct {
    std::string_view head;
    std::string status_line;  // empty: the head stays as it is
  } cases[] = {
      {"Location: http://example.test/next", "Status: 302 Found"},
      {"Content-Type: text/html\r\nlocation:/local/path", "Status: 302 Found"},  // a path here: asked again
      {"X-A: 1\nLOCATION: \t/x\n", "Status: 302 Found"},
      {"Location: /x\r\nStatus: 301 Moved Permanently", ""},
      {"status: 201\r\nLocation: /made", ""},          // completed by the Status rule, not this one
      {"Location: /x\r\nStatus: abc", ""},              // a Status line, unusable or not, is the program's word
      {"Location:   \r\nX-A: 1", ""},                   // no value: nowhere to go
      {"Location : /x", ""},                             // not the Location header (nor for the host)
      {"X-Location: /x", ""},
      {"Content-Type: text/html", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ImpliedRedirectStatusLine(c.head), c.status_line) << c.head;
}

TEST(RepeatedFailureLogTest, OneLineForEachSubjectAndSecondCountingWhatWasLeftOut) {
  RepeatedFailureLog log(1);
  uint64_t suppressed = 99;
  EXPECT_TRUE(log.Allow("a:1", 100, suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_FALSE(log.Allow("a:1", 100, suppressed));
  EXPECT_FALSE(log.Allow("a:1", 100, suppressed));
  EXPECT_TRUE(log.Allow("b:2", 100, suppressed));  // another back end has its own line
  EXPECT_EQ(suppressed, 0u);
  EXPECT_TRUE(log.Allow("a:1", 101, suppressed));
  EXPECT_EQ(suppressed, 2u);
  EXPECT_TRUE(log.Allow("a:1", 105, suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_TRUE(log.Allow("b:2", 101, suppressed));
  EXPECT_EQ(suppressed, 0u);
}

TEST(RepeatedFailureLogTest, ManySubjectsAndThreads) {
  RepeatedFailureLog log(1);
  uint64_t suppressed = 0;
  // Far more subjects than it keeps: each still gets its first line.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(log.Allow("host:" + std::to_string(i), 100 + i / 500, suppressed));
  std::atomic<int> allowed{0};
  std::atomic<uint64_t> counted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        uint64_t left_out = 0;
        if (log.Allow("busy", 200, left_out)) ++allowed;
        counted += left_out;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(allowed, 1);
  EXPECT_TRUE(log.Allow("busy", 201, suppressed));
  EXPECT_EQ(suppressed + counted, 7999u);
}

TEST(RepeatedFailureLogTest, WritesThroughTheHostsLog) {
  testing::FakeHost host;
  PluginRequestBlock* block = host.Block();
  RepeatedFailureLog log(3600);
  for (int i = 0; i < 3; ++i) log.Write("a:1", "FastCGI: gateway [a:1]: down", block->server_support, block->server, 7);
  EXPECT_EQ(host.Logs(), std::vector<std::string>{"FastCGI: gateway [a:1]: down"});
}

}  // namespace
}  // namespace kovra::plugins
