/*
 * Tests ErrorStreamLog, which turns a back end's error output into log lines that each carry a
 * prefix naming the back end: lines split across pieces come out whole, long lines are cut,
 * control bytes are replaced, and a shared RepeatedFailureLog limits each back end's lines. Lines
 * builds one stream over a FakeHost and returns the logged lines after Finish.
 */
#include "plugins/common/error_stream_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/tests/fake_host.h"

namespace kovra::plugins {
namespace {

constexpr const char* kPrefix = "FastCGI: gateway [127.0.0.1:9000] for [/srv/a.php]: ";

// The lines one stream logs for output given in these pieces, without a throttle.
std::vector<std::string> Lines(const std::vector<std::string>& pieces) {
  testing::FakeHost host;
  PluginRequestBlock* block = host.Block();
  // A one-hour interval allowing a million lines means no line in these tests is held back.
  RepeatedFailureLog unthrottled(3600, 1000000);
  ErrorStreamLog stream("127.0.0.1:9000", kPrefix, block->server_support, block->server, block->conn_id,
                        unthrottled);
  for (const std::string& piece : pieces) stream.Append(piece);
  // Finish logs the last line even without a newline, as "three" in the first test shows.
  stream.Finish();
  return host.Logs();
}

TEST(ErrorStreamLogTest, EachLineNamesTheBackEndWhereverThePiecesEnd) {
  const std::vector<std::string> expected = {std::string(kPrefix) + "PHP Warning: one",
                                             std::string(kPrefix) + "two", std::string(kPrefix) + "three"};
  EXPECT_EQ(Lines({"PHP Warning: one\r\ntwo\n\nthree"}), expected);
  std::vector<std::string> bytes;
  // Fed one byte per piece, the same lines come out whole; the lone CR does not end up in "two".
  for (char c : std::string("PHP Warning: one\r\n\rtwo\r\nthree\n")) bytes.emplace_back(1, c);
  EXPECT_EQ(Lines(bytes), expected);
}

TEST(ErrorStreamLogTest, LongLinesAreCutAndTheirRestDropped) {
  const std::string full(kErrorLineLimit, 'a');
  // A character of three bytes across the cut goes whole or not at all.
  const std::string split = std::string(kErrorLineLimit - 1, 'b') + "\xE4\xBD\xA0" + "tail";
  const std::vector<std::string> lines =
      Lines({full + "\n", full + "x", std::string(100000, 'y'), "\nshort\n", split,
             std::string("\n\x01zero\0end", 10)});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], kPrefix + full);  // exactly at the limit: whole
  EXPECT_EQ(lines[1], kPrefix + full + std::string(kCutMark));
  EXPECT_EQ(lines[2], kPrefix + std::string("short"));
  // The three-byte character would end past the limit, so it is dropped whole along with "tail".
  EXPECT_EQ(lines[3], kPrefix + std::string(kErrorLineLimit - 1, 'b') + std::string(kCutMark));
  EXPECT_EQ(lines[4], kPrefix + std::string("?zero?end"));  // control bytes shown, not obeyed
}

TEST(ErrorStreamLogTest, NoBytesMakeNoLine) {
  EXPECT_TRUE(Lines({}).empty());
  // Line ends and empty lines alone log nothing.
  EXPECT_TRUE(Lines({"\r\n\n"}).empty());
}

TEST(ErrorStreamLogTest, EachBackEndHasItsLinesASecondAndTheNextLineCountsTheRest) {
  testing::FakeHost host;
  // One-second intervals with three lines each, shared by every stream that uses this throttle.
  RepeatedFailureLog throttle(1, 3);
  PluginRequestBlock* block = host.Block();
  ErrorStreamLog first("a:1", "a: ", block->server_support, block->server, block->conn_id, throttle);
  ErrorStreamLog other("b:2", "b: ", block->server_support, block->server, block->conn_id, throttle);
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "line " + std::to_string(i) + "\n";
  first.Append(many);
  other.Append("own\n");
  // Of the 1000 lines only three are logged and 997 are refused; "b:2" is its own subject, so its
  // line is allowed.
  EXPECT_EQ(host.Logs(), (std::vector<std::string>{"a: line 0", "a: line 1", "a: line 2", "b: own"}));
  // Another request to the same back end shares its budget.
  ErrorStreamLog second("a:1", "a: ", block->server_support, block->server, block->conn_id, throttle);
  second.Append("more\n");
  // "more" is refused as well, making 998 refused for "a:1".
  EXPECT_EQ(host.Logs().size(), 4u);
  // Waiting past the one-second interval starts a new interval for "a:1".
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  second.Append("later\n");
  EXPECT_EQ(host.Logs().back(), "a: later (998 more since the last report)");
}

}  // namespace
}  // namespace kovra::plugins
