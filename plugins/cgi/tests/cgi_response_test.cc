/*
 * Checks the response logic on its own, with no process involved. FindHeadEnd finds where a
 * program's head stops and its body starts. PlanResponse turns that head, plus facts about the
 * client, into the head sent, a body framing, whether a body goes out, and whether the answer is
 * valid at all. Each test walks a table of cases and prints the input on failure, so a broken case
 * names itself.
 */
#include "plugins/cgi/cgi_response.h"

#include <gtest/gtest.h>

namespace kovra::plugins::cgi {
namespace {

// Either line end counts, and the two may mix. In "A: b\r\nC: d\n\r\nbody" the head is the 10
// bytes "A: b\r\nC: d", and the body starts at 13, after "\n\r\n". A lone trailing "\r" does not
// yet end a line, so that case and the empty output give no end.
TEST(HeadEndTest, FirstEmptyLineEndsTheHead) {
  const struct {
    std::string_view output;
    std::optional<size_t> head_size;
    size_t body_start;
  } cases[] = {
      {"A: b\r\n\r\nbody", 4, 8},
      {"A: b\n\nbody", 4, 6},
      {"A: b\r\nC: d\n\r\nbody\r\n\r\nmore", 10, 13},
      {"A: b\n\r\n", 4, 7},
      {"\r\n\r\nbody", 0, 2},
      {"\nbody", 0, 1},
      {"A: b\r\nC: d\r\n", std::nullopt, 0},
      {"A: b\r\n\r", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::optional<HeadEnd> end = FindHeadEnd(c.output);
    // An ASSERT, so a missing end stops the test before the optional is read.
    ASSERT_EQ(end.has_value(), c.head_size.has_value()) << c.output;
    if (!end) continue;
    EXPECT_EQ(end->head_size, *c.head_size) << c.output;
    EXPECT_EQ(end->body_start, c.body_start) << c.output;
  }
}

// The host's own line goes first: a chunked Transfer-Encoding for HTTP/1.1, or Connection: close
// (replacing the program's keep-alive) for an HTTP/1.0 answer whose body is held to be counted. A
// Content-Length in any letter case, or the program's own Transfer-Encoding, leaves the head
// alone. Line ends become CRLF, and a missing space after a colon is added while extra spaces
// stay.
TEST(ResponsePlanTest, FramingAndHeadFollowTheProgramAndTheClient) {
  // Going by how the cases treat them, the first flag marks a HEAD request and the second an
  // HTTP/1.0 client; default facts behave as an HTTP/1.1 GET.
  const ClientFacts http11, http10{false, true}, head_request{true, false};
  const struct {
    std::string_view program_head;
    ClientFacts client;
    std::string_view head;
    BodyFraming framing;
    bool send_body;
  } cases[] = {
      {"Content-type:text/html", http11, "Transfer-Encoding: chunked\r\nContent-type: text/html",
       BodyFraming::kChunked, true},
      {"Content-Type: text/html\nX-A: 1", http11, "Transfer-Encoding: chunked\r\nContent-Type: text/html\r\nX-A: 1",
       BodyFraming::kChunked, true},
      {"Content-Type:  text/html", http11, "Transfer-Encoding: chunked\r\nContent-Type:  text/html",
       BodyFraming::kChunked, true},
      {"content-length: 5", http11, "content-length: 5", BodyFraming::kCounted, true},
      {"Transfer-Encoding: chunked", http11, "Transfer-Encoding: chunked", BodyFraming::kAsWritten, true},
      // Only a header of that very name frames the body.
      {"X-Content-Length: 5", http11, "Transfer-Encoding: chunked\r\nX-Content-Length: 5", BodyFraming::kChunked,
       true},
      {"Content-Type: text/plain", http10, "Connection: close\r\nContent-Type: text/plain", BodyFraming::kHeld,
       true},
      {"Connection: keep-alive\r\nContent-Type: text/plain", http10, "Connection: close\r\nContent-Type: text/plain",
       BodyFraming::kHeld, true},
      {"Content-Length: 3\r\nConnection: keep-alive", http10, "Content-Length: 3\r\nConnection: keep-alive",
       BodyFraming::kCounted, true},
      // HEAD: the program's length or none, never a framing of a body that is not sent.
      {"Content-Type: text/plain", head_request, "Content-Type: text/plain", BodyFraming::kAsWritten, false},
      {"Content-Length: 10572", head_request, "Content-Length: 10572", BodyFraming::kAsWritten, false},
      {"Content-Type: text/plain", ClientFacts{true, true}, "Content-Type: text/plain", BodyFraming::kAsWritten,
       false},
      {"Status: 304 Not Modified", http11, "Status: 304 Not Modified", BodyFraming::kAsWritten, false},
      {"Status: 204 No Content", http10, "Status: 204 No Content", BodyFraming::kAsWritten, false},
      // A code alone gets its phrase from the status table, and the rules of its status.
      {"Status: 304", http11, "Status: 304 Not Modified", BodyFraming::kAsWritten, false},
      {"X-A: 1\nStatus: 204", http11, "X-A: 1\r\nStatus: 204 No Content", BodyFraming::kAsWritten, false},
      {"Status: 404", http10, "Connection: close\r\nStatus: 404 Not Found", BodyFraming::kHeld, true},
      {"Status: 499", http11, "Transfer-Encoding: chunked\r\nStatus: 499 Unknown", BodyFraming::kChunked, true},
      // A reason phrase, also an empty one, stays as the program wrote it.
      {"Status: 404 Gone Fishing", http11, "Transfer-Encoding: chunked\r\nStatus: 404 Gone Fishing",
       BodyFraming::kChunked, true},
      // No code: the host skips the line, and the answer is 200.
      {"Status: abc", http11, "Transfer-Encoding: chunked\r\nStatus: abc", BodyFraming::kChunked, true},
      {"", http11, "Transfer-Encoding: chunked\r\n", BodyFraming::kChunked, true},
      // A Location without a Status line is a redirect: 302, its line after the program's.
      {"Location:/next", http11, "Transfer-Encoding: chunked\r\nLocation: /next\r\nStatus: 302 Found",
       BodyFraming::kChunked, true},
      // A head cut short after its last line end: the Status line stays inside the head.
      {"Location: /next\r\n", http11, "Transfer-Encoding: chunked\r\nLocation: /next\r\nStatus: 302 Found\r\n",
       BodyFraming::kChunked, true},
      {"Location: /next\nStatus: 301", http11,
       "Transfer-Encoding: chunked\r\nLocation: /next\r\nStatus: 301 Moved Permanently", BodyFraming::kChunked, true},
  };
  for (const auto& c : cases) {
    ResponsePlan plan = PlanResponse(c.program_head, c.client);
    ASSERT_TRUE(plan.valid) << c.program_head;
    EXPECT_EQ(plan.head, c.head) << c.program_head;
    EXPECT_EQ(plan.framing, c.framing) << c.program_head;
    EXPECT_EQ(plan.send_body, c.send_body) << c.program_head;
  }
}

// Any 1xx code, with or without a phrase, makes the plan invalid, since an interim status cannot
// be the final answer.
TEST(ResponsePlanTest, InterimStatusIsNoAnswer) {
  for (std::string_view head : {"Status: 100 Continue", "Status: 101 Switching Protocols\r\nUpgrade: x",
                                "Status: 199 Odd", "Status: 103"}) {
    EXPECT_FALSE(PlanResponse(head, ClientFacts{}).valid) << head;
  }
  EXPECT_TRUE(PlanResponse("Status: 200 OK", ClientFacts{}).valid);
}

// Trailing blanks are allowed, and a repeat with the same number folds into one. A second,
// different number, a sign, no digits or a value past the uint64_t range invalidates the head:
// 99999999999999999999 is about 1e20, above the 18446744073709551615 maximum.
TEST(ResponsePlanTest, ContentLengthMustBeOneNumber) {
  const struct {
    std::string_view program_head;
    bool valid;
    uint64_t length;
  } cases[] = {
      {"Content-Length: 12 ", true, 12},
      {"Content-Length: 7\r\ncontent-length:7", true, 7},
      {"Content-Length: 7\r\nContent-Length: 8", false, 0},
      {"Content-Length: abc", false, 0},
      {"Content-Length: -1", false, 0},
      {"Content-Length:", false, 0},
      {"Content-Length: 99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    ResponsePlan plan = PlanResponse(c.program_head, ClientFacts{});
    EXPECT_EQ(plan.valid, c.valid) << c.program_head;
    // An invalid plan carries no meaningful length, so only valid ones are compared.
    if (c.valid) {
      EXPECT_EQ(plan.content_length, c.length) << c.program_head;
    }
  }
}

}  // namespace
}  // namespace kovra::plugins::cgi
