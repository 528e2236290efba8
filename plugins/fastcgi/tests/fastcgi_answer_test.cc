/*
 * Tests AnswerReader and MakeResponse on record streams built with the real record writers. Each
 * stream is fed whole and then one byte at a time, and both readers must agree, so a record split
 * at any byte reads the same. Fault cases also end the connection where the case says so, then
 * check the fault, the operator's reason and that nothing more is consumed. MakeResponse cases pin
 * the head text byte for byte, including where a Content-Length is added, kept or replaced.
 */
#include "plugins/fastcgi/fastcgi_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "plugins/fastcgi/fastcgi_records.h"

namespace kovra::plugins::fastcgi {
namespace {

// Request id 1 and zero padding to a multiple of 8: content "warn" (4 bytes) gets 4 padding bytes,
// 16 bytes with the header.
std::string Record(uint8_t type, const std::string& content) {
  return MakeRecordHeader(type, 1, content.size(), PaddingFor(content.size())) + content +
         std::string(PaddingFor(content.size()), '\0');
}

// Content of any size, in records of at most 65535 bytes.
std::string Stdout(const std::string& content) {
  // content_length has 16 bits, so larger content spans several records; empty content gives no
  // record at all, not an empty one.
  std::string out;
  for (size_t offset = 0; offset < content.size(); offset += 65535) out += Record(kStdout, content.substr(offset, 65535));
  return out;
}

std::string EndRequest() { return Record(kEndRequest, std::string(8, '\0')); }

// The same stream fed whole and one byte at a time reads the same.
void ExpectAnswer(const std::string& stream, const std::string& output, const std::string& error_text, bool ended) {
  AnswerReader whole;
  whole.Feed(stream);
  AnswerReader bytewise;
  // Each byte is a separate Feed, so the reader must keep partial headers, content and padding
  // between calls.
  for (char c : stream) bytewise.Feed(std::string_view(&c, 1));
  for (const AnswerReader* reader : {&whole, &bytewise}) {
    EXPECT_EQ(reader->output(), output);
    EXPECT_EQ(reader->error_text(), error_text);
    EXPECT_EQ(reader->ended(), ended);
  }
}

TEST(AnswerReaderTest, CollectsStreamsUntilEndRequest) {
  // STDERR stays out of the output, "cd" joins "ab" across the STDERR record, and the record after
  // END_REQUEST is never read.
  ExpectAnswer(Record(kStdout, "Status: 200 OK\r\n\r\nab") + Record(kStderr, "warn") + Record(kStdout, "cd") +
                   Record(kStdout, "") + EndRequest() + Record(kStdout, "after the end"),
               "Status: 200 OK\r\n\r\nabcd", "warn", true);
}

TEST(AnswerReaderTest, AnEmptyRecordEndsOnlyItsOwnStream) {
  // After the empty STDOUT record, later output is ignored, while STDERR still gathers "e1" until
  // its own empty record.
  ExpectAnswer(Record(kStdout, "out") + Record(kStdout, "") + Record(kStderr, "e1") + Record(kStdout, "late") +
                   Record(kStderr, "") + Record(kStderr, "late") + Record(kStdout, "") + EndRequest(),
               "out", "e1", true);
}

TEST(AnswerReaderTest, SkipsUnknownTypes) {
  ExpectAnswer(Record(11, "unknown type") + Record(12, "") + Record(kStdout, "x") + EndRequest() + Record(kStdout, "y"),
               "x", "", true);
}

// Fed whole and a byte at a time, then (closed) the connection's end: the fault and the operator's
// reason; kNone rows are answers that must pass.
TEST(AnswerReaderTest, Faults) {
  // 8 bytes of "X-Long: ", kHeadLimit - 10 v's and CR LF make exactly kHeadLimit bytes, so the
  // head's last line ends at the limit.
  const std::string head_line = "X-Long: " + std::string(kHeadLimit - 10, 'v') + "\r\n";  // a head of the limit
  // The version byte is a record's first byte: raw HTTP starts with 'H' (72), and a header
  // claiming 2 content bytes puts the next header at " 1\r\n…", a space (32). Cut after 14 bytes:
  // header and 6 of 12 content bytes; after 19: header, 9 content and 2 of 7 padding bytes. Six
  // bytes before head_line go past the limit; kHeadLimit bytes without a line break still pass as
  // body, three more fault.
  struct Case {
    const char* what;
    std::string stream;
    bool closed;  // the connection ends after the stream
    AnswerFault fault;
    std::string reason;
  } cases[] = {
      {"raw HTTP, no records", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, AnswerFault::kNotFastCgi,
       "an answer that is not FastCGI records (a record header of version 72)"},
      {"a length shorter than its content", MakeRecordHeader(kStdout, 1, 2, 0) + "X: 1\r\n\r\nbody", true,
       AnswerFault::kNotFastCgi, "an answer that is not FastCGI records (a record header of version 32)"},
      {"type 0", Record(kStdout, "X: 1\r\n\r\n") + Record(0, "") + EndRequest(), false, AnswerFault::kClientType,
       "a record of type 0, which no back end sends"},
      {"STDIN from the back end", Record(kStdout, "X: 1\r\n\r\nok") + Record(kStdin, ""), false,
       AnswerFault::kClientType, "a record of type 5, which no back end sends"},
      {"END_REQUEST first", EndRequest() + Record(kStdout, "X: 1\r\n\r\nlate"), false, AnswerFault::kNoOutput,
       "END_REQUEST before any output"},
      {"STDERR and END_REQUEST", Record(kStderr, "PHP Fatal error") + Record(kStdout, "") + EndRequest(), false,
       AnswerFault::kNoOutput, "END_REQUEST before any output"},
      {"STDERR and the end of the connection", Record(kStderr, "PHP Fatal error"), true, AnswerFault::kNoOutput,
       "the connection was closed before any output"},
      {"closed inside a record's content", Record(kStdout, "X: 1\r\n\r\nbody").substr(0, 14), true,
       AnswerFault::kCutInRecord, "the connection was closed inside a record of type 6"},
      {"closed inside a record's padding", Record(kStdout, "X: 1\r\n\r\nb").substr(0, 19), true,
       AnswerFault::kCutInRecord, "the connection was closed inside a record of type 6"},
      {"closed inside a record header", Record(kStdout, "X: 1\r\n\r\nb") + EndRequest().substr(0, 3), true,
       AnswerFault::kCutInRecord, "the connection was closed inside a record header"},
      {"one line past the limit", Stdout(std::string(kHeadLimit + 3, 'h')), false, AnswerFault::kHeadTooLong,
       "no end of the head within 65536 bytes"},
      {"a head past the limit", Stdout("X: 1\r\n" + head_line + "\r\nbody") + EndRequest(), false,
       AnswerFault::kHeadTooLong, "no end of the head within 65536 bytes"},
      {"a head of the limit", Stdout(head_line + "\r\nbody" + std::string(kHeadLimit, 'b')) + EndRequest(), false,
       AnswerFault::kNone, ""},
      {"a head of the limit ending LF LF", Stdout(std::string(kHeadLimit - 1, 'h') + "\n\n" + "b") + EndRequest(), false,
       AnswerFault::kNone, ""},
      {"no empty line within the limit: all body", Stdout(std::string(kHeadLimit, 'b')), false, AnswerFault::kNone, ""},
      {"closed after a whole record, before END_REQUEST", Record(kStdout, "X: 1\r\n\r\nb"), true,
       AnswerFault::kNoEndRequest, "the connection was closed before END_REQUEST"},
  };
  for (const Case& c : cases) {
    AnswerReader whole;
    whole.Feed(c.stream);
    AnswerReader bytewise;
    // The byte-wise feed stops at the first fault or at the end, so later bytes are never offered
    // to a reader that has stopped.
    for (size_t i = 0; i < c.stream.size() && bytewise.fault() == AnswerFault::kNone && !bytewise.ended(); ++i) {
      bytewise.Feed(std::string_view(c.stream).substr(i, 1));
    }
    for (AnswerReader* reader : {&whole, &bytewise}) {
      // EndOfStream follows either feed, so faults seen only at the connection's end are checked
      // on both readers.
      if (c.closed) reader->EndOfStream();
      EXPECT_EQ(reader->fault(), c.fault) << c.what;
      EXPECT_EQ(reader->FaultReason(), c.reason) << c.what;
      if (c.fault != AnswerFault::kNone) {
        // After a fault, Feed consumes nothing, even a well-formed record.
        EXPECT_EQ(reader->Feed(Record(kStdout, "more")), 0u) << c.what;
      }
    }
  }
}

TEST(AnswerReaderTest, ConsumesNothingAfterTheEnd) {
  AnswerReader reader;
  const std::string answer = Record(kStdout, "out") + EndRequest();
  // The reader stops right after the END_REQUEST header that ends it, leaving the trailing record
  // among the caller's bytes.
  EXPECT_EQ(reader.Feed(answer + Record(kStdout, "more")), answer.size() - 8);  // END_REQUEST's body unread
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
      {"a Location without Status redirects", "Location: /next\r\n\r\n", false,
       "Content-Length: 0\r\nLocation: /next\r\nStatus: 302 Found", ""},
  };
  for (const Case& c : cases) {
    // A Content-Length is put at the front when added or replaced, while a right one stays where
    // and as written; a head without lines becomes "Content-Length: N\r\n", or "\r\n" for HEAD,
    // and a HEAD answer has a length only when the back end gave one.
    const ResponseParts parts = MakeResponse(c.output, c.head_request);
    EXPECT_EQ(parts.head, c.head) << c.what;
    EXPECT_EQ(parts.body, c.body) << c.what;
  }
}

}  // namespace
}  // namespace kovra::plugins::fastcgi
