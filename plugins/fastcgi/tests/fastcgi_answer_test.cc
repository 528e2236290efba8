#include "plugins/fastcgi/fastcgi_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "plugins/fastcgi/fastcgi_records.h"

namespace kovra::plugins::fastcgi {
namespace {

std::string Record(uint8_t type, const std::string& content) {
  return MakeRecordHeader(type, 1, content.size(), PaddingFor(content.size())) + content +
         std::string(PaddingFor(content.size()), '\0');
}

std::string EndRequest() { return Record(kEndRequest, std::string(8, '\0')); }

// The same stream fed whole and one byte at a time reads the same.
void ExpectAnswer(const std::string& stream, const std::string& output, const std::string& error_text, bool ended) {
  AnswerReader whole;
  whole.Feed(stream);
  AnswerReader bytewise;
  for (char c : stream) bytewise.Feed(std::string_view(&c, 1));
  for (const AnswerReader* reader : {&whole, &bytewise}) {
    EXPECT_EQ(reader->output(), output);
    EXPECT_EQ(reader->error_text(), error_text);
    EXPECT_EQ(reader->ended(), ended);
  }
}

TEST(AnswerReaderTest, CollectsStreamsUntilEndRequest) {
  ExpectAnswer(Record(kStdout, "Status: 200 OK\r\n\r\nab") + Record(kStderr, "warn") + Record(kStdout, "cd") +
                   Record(kStdout, "") + EndRequest() + Record(kStdout, "after the end"),
               "Status: 200 OK\r\n\r\nabcd", "warn", true);
}

TEST(AnswerReaderTest, AnEmptyRecordEndsOnlyItsOwnStream) {
  ExpectAnswer(Record(kStdout, "out") + Record(kStdout, "") + Record(kStderr, "e1") + Record(kStdout, "late") +
                   Record(kStderr, "") + Record(kStderr, "late") + Record(kStdout, "") + EndRequest(),
               "out", "e1", true);
}

TEST(AnswerReaderTest, SkipsUnknownTypesAndEndsAtClientTypes) {
  ExpectAnswer(
      Record(11, "unknown type") + Record(12, "") + Record(kStdout, "x") + Record(kStdin, "") + Record(kStdout, "y"),
      "x", "", true);
  // Cut short inside a record: what arrived counts, the answer has not ended.
  ExpectAnswer(Record(kStdout, "complete") + Record(kStdout, "partial").substr(0, 12), "completepart", "", false);
}

TEST(AnswerReaderTest, ConsumesNothingAfterTheEnd) {
  AnswerReader reader;
  const std::string stream = EndRequest() + Record(kStdout, "more");
  EXPECT_EQ(reader.Feed(stream), kRecordHeaderSize);
  EXPECT_TRUE(reader.ended());
}

TEST(MakeResponseTest, HeadAndLength) {
  struct Case {
    const char* what;
    std::string output;
    bool head_request;
    std::string head;
    std::string body;
  } cases[] = {
      {"CR LF head", "Status: 404 Not Found\r\nX-A: 1\r\n\r\nbody", false,
       "Content-Length: 4\r\nStatus: 404 Not Found\r\nX-A: 1", "body"},
      {"LF LF head, lines get CR LF", "X-A: 1\nX-B: 2\n\nbody\n\nmore", false, "Content-Length: 10\r\nX-A: 1\r\nX-B: 2",
       "body\n\nmore"},
      {"no blank line: all body", "just text\r\n", false, "Content-Length: 11\r\n", "just text\r\n"},
      {"nothing at all", "", false, "Content-Length: 0\r\n", ""},
      {"right length kept", "Content-Length: 3\r\n\r\nabc", false, "Content-Length: 3", "abc"},
      {"any letter case", "content-LENGTH:  3\r\n\r\nabc", false, "content-LENGTH:  3", "abc"},
      {"wrong length replaced", "X: 1\r\nContent-Length: 99\r\n\r\nabc", false, "Content-Length: 3\r\nX: 1", "abc"},
      {"transfer-encoding dropped", "Transfer-Encoding: chunked\r\nX: 1\r\n\r\nabc", false, "Content-Length: 3\r\nX: 1",
       "abc"},
      {"HEAD keeps the back end's length", "Content-Length: 1234\r\n\r\n", true, "Content-Length: 1234", ""},
      {"HEAD without a length gets none", "X: 1\r\n\r\n", true, "X: 1", ""},
      {"HEAD: a body sent anyway gives no length", "X: 1\r\n\r\nbody", true, "X: 1", "body"},
      {"HEAD without any line", "", true, "\r\n", ""},
      {"a code alone gets its phrase", "X: 1\r\nStatus: 404\r\n\r\nnope", false,
       "Content-Length: 4\r\nX: 1\r\nStatus: 404 Not Found", "nope"},
  };
  for (const Case& c : cases) {
    const ResponseParts parts = MakeResponse(c.output, c.head_request);
    EXPECT_EQ(parts.head, c.head) << c.what;
    EXPECT_EQ(parts.body, c.body) << c.what;
  }
}

}  // namespace
}  // namespace kovra::plugins::fastcgi
