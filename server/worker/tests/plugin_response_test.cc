/*
 * Checks ParsePluginHead, which turns a plug-in's header block into a status, a reason, a header
 * list and a close flag. The table shows its rules. Reading stops at the first blank line. A
 * Status line needs both a code and a reason. Code 0 is ignored, while codes below 200 or above
 * 999 become 502 Bad Gateway. Lines without a colon, or with a blank in the name, are dropped. A
 * Content-Length goes when a transfer coding is present. An empty block is refused.
 */
#include "server/worker/plugin_response.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

std::string Names(const PluginResponseHead& head) {
  std::string names;
  // Headers are joined in order as name=value;, so each expectation checks their order too.
  for (const auto& h : head.headers) names += h.name + "=" + h.value + ";";
  return names;
}

TEST(ParsePluginHead, Cases) {
  struct Case {
    std::string block;
    int status;
    std::string reason;
    std::string headers;
    bool close;
  };
  const Case cases[] = {
      {"Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\n", 404, "Not Found", "Content-Type=text/plain;", false},
      {"Status: 404\r\n\r\n", 200, "OK", "", false},
      {"STATUS: 301 Moved\r\nLocation: /x\r\n", 301, "Moved", "Location=/x;", false},
      {"Status : 404 x\r\n", 200, "OK", "", false},  // a name with a blank is no token: dropped
      {"Connection: Close\r\nX: 1\r\n\r\nbody", 200, "OK", "Connection=Close;X=1;", true},
      {"Connection: close \r\n", 200, "OK", "Connection=close ;", false},
      {"\r\n\r\nX: 1", 200, "OK", "", false},
      {"X-A:   spaced \r\nno colon\r\nHTTP/1.1 200 OK\r\n", 200, "OK", "X-A=spaced ;", false},
      {"X-Bad: a\x01" "b\r\nX-Nul: a", 200, "OK", "X-Bad=a\x01" "b;X-Nul=a;", false},
      {"Status: 1000 Big\r\n", 502, "Bad Gateway", "", false},
      {"Status: 99 Small\r\n", 502, "Bad Gateway", "", false},
      {"Status: 0 Zero\r\n", 200, "OK", "", false},
      // An interim status would be read as the final answer: the program's answer is unusable.
      {"Status: 100 Continue\r\n", 502, "Bad Gateway", "", false},
      {"Status: 199 Late\r\nX: 1\r\n", 502, "Bad Gateway", "X=1;", false},
      {"Status: 200 Fine\r\n", 200, "Fine", "", false},
      // Never both lengths: the transfer coding wins.
      {"Content-Length: 5\r\ntransfer-encoding: chunked\r\ncontent-length: 6\r\n", 200, "OK",
       "transfer-encoding=chunked;", false},
      {"X-Ideographic:\xE3\x80\x80value", 200, "OK", "X-Ideographic=value;", false},
  };
  for (const Case& c : cases) {
    PluginResponseHead head;
    ASSERT_TRUE(ParsePluginHead(c.block.data(), c.block.size(), head)) << c.block;
    EXPECT_EQ(head.status, c.status) << c.block;
    EXPECT_EQ(head.reason, c.reason) << c.block;
    EXPECT_EQ(Names(head), c.headers) << c.block;
    // "Connection: Close" sets the flag, while "close " with a trailing blank does not, though the
    // header is still passed on.
    EXPECT_EQ(head.close_requested, c.close) << c.block;
  }
  PluginResponseHead head;
  EXPECT_FALSE(ParsePluginHead("", 0, head));
}

}  // namespace
}  // namespace kovra
