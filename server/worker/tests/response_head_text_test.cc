/*
 * Checks WriteResponseHead, which builds the HTTP/1.1 status line and then the Server and Date
 * lines. It then writes the caller's headers, leaving out any that hold line breaks or have empty
 * names, followed by the caller's own HeadLines. Last come Connection and Content-Length, taken
 * from the frame. The server's length line is dropped when a kept header already gives a length or
 * a transfer coding, and add_length turns it off. strict_text also refuses NUL bytes.
 */
#include "server/worker/response_head_text.h"

#include <gtest/gtest.h>

#include "server/config/process_globals.h"

namespace kovra {
namespace {

// Every head carries these two lines right after the status line; the date is the fixed "D" that
// Frame sets.
const std::string kFront = std::string("Server: ") + kIdentityText + "\r\nDate: D\r\n";

ResponseHeadFrame Frame(int status, std::string_view reason) {
  ResponseHeadFrame frame;
  frame.status = status;
  frame.reason = reason;
  frame.date = "D";
  return frame;
}

TEST(WriteResponseHead, CheckedHeadersAndLength) {
  struct Case {
    const char* what;
    ResponseHeadFrame frame;
    std::vector<net::HeaderField> headers;
    std::string expected_after_status;
  };
  ResponseHeadFrame keep = Frame(200, "OK");
  keep.connection = "Keep-Alive";
  keep.content_length = 12;
  // The reason holds a line break, so it is written empty, which leaves "HTTP/1.1 404 " followed
  // by CRLF.
  ResponseHeadFrame split_reason = Frame(404, "Not\r\nX: y");
  ResponseHeadFrame strict = Frame(200, "OK");
  strict.strict_text = true;
  strict.add_length = false;
  const Case cases[] = {
      {"the server's lines around the caller's", keep, {{"X-A", "1"}},
       " OK\r\n" + kFront + "X-A: 1\r\nConnection: Keep-Alive\r\nContent-Length: 12\r\n\r\n"},
      {"line breaks and empty names left out", keep, {{"X-B", "a\rb"}, {"X\nC", "1"}, {"", "v"}, {"Y", "2"}},
       " OK\r\n" + kFront + "Y: 2\r\nConnection: Keep-Alive\r\nContent-Length: 12\r\n\r\n"},
      {"a given length in any case", keep, {{"content-LENGTH", "5"}},
       " OK\r\n" + kFront + "content-LENGTH: 5\r\nConnection: Keep-Alive\r\n\r\n"},
      {"chunked framing keeps its own", Frame(200, "OK"), {{"Transfer-Encoding", "chunked"}},
       " OK\r\n" + kFront + "Transfer-Encoding: chunked\r\n\r\n"},
      {"a left-out length does not count", Frame(200, "OK"), {{"Content-Length", "5\r\n"}},
       " OK\r\n" + kFront + "Content-Length: 0\r\n\r\n"},
      {"reason with a line break left out", split_reason, {}, " \r\n" + kFront + "Content-Length: 0\r\n\r\n"},
      {"strict text refuses NUL, adds no length", strict, {{"X", std::string("a\0b", 3)}, {"Y", "1"}},
       " OK\r\n" + kFront + "Y: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const std::string status = std::to_string(c.frame.status);
    // Each expectation holds only what follows the status code, so the case table does not repeat
    // the prefix.
    EXPECT_EQ(WriteResponseHead(c.frame, c.headers), "HTTP/1.1 " + status + c.expected_after_status) << c.what;
  }
}

TEST(WriteResponseHead, OwnLinesFollowTheCheckedHeadersAndMayGiveTheLength) {
  const HeadLine lines[] = {{"Content-Type", "text/html"}, {"Content-Length", "7"}, {"Accept-Ranges", "bytes"}};
  ResponseHeadFrame frame = Frame(200, "OK");
  frame.connection = "close";
  // The Y header holds a line feed and is dropped. The own lines come after the checked headers,
  // and their Content-Length keeps the server from adding one.
  EXPECT_EQ(WriteResponseHead(frame, {{"X", "1"}, {"Y", "a\nb"}}, lines),
            "HTTP/1.1 200 OK\r\n" + kFront +
                "X: 1\r\nContent-Type: text/html\r\nContent-Length: 7\r\nAccept-Ranges: bytes\r\n"
                "Connection: close\r\n\r\n");
}

TEST(WriteResponseHead, NegativeStatus) {
  // Without strict_text a negative status is written as 0; with it, the value is written as given.
  EXPECT_EQ(WriteResponseHead(Frame(-5, "X"), {}).substr(0, 12), "HTTP/1.1 0 X");
  ResponseHeadFrame strict = Frame(-5, "X");
  strict.strict_text = true;
  EXPECT_EQ(WriteResponseHead(strict, {}).substr(0, 13), "HTTP/1.1 -5 X");
}

}  // namespace
}  // namespace kovra
