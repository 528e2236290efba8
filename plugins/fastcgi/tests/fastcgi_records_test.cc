/*
 * Checks the FastCGI record builders byte by byte: the four-byte length form, record headers and
 * the begin-request body, name-value pair encoding, params streams with padding and splitting,
 * request records built straight from a host variable set, and stdin records. Expected bytes are
 * written out with Bytes or rebuilt from the simpler builders, so the later tests rest on the
 * earlier ones.
 */
#include "plugins/fastcgi/fastcgi_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::plugins::fastcgi {
namespace {

// Each value goes through a char cast, so 0x80 and above keep their bit pattern.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// The long form is the length in four big-endian bytes with the top bit set: 128 gives 80 00 00
// 80, and 0x7FFFFFFF gives FF FF FF FF.
TEST(CalcLenTest, WritesTheLongFormWithTheTopBitSet) {
  struct Case {
    uint32_t length;
    std::string bytes;
  } cases[] = {
      {128, Bytes({0x80, 0x00, 0x00, 0x80})},
      {0x12345678, Bytes({0x92, 0x34, 0x56, 0x78})},
      {0x7FFFFFFF, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    unsigned char out[4];
    // CalcLen is also expected to return the length it wrote.
    EXPECT_EQ(CalcLen(c.length, out), c.length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), c.bytes) << c.length;
  }
}

TEST(RecordTest, HeadersAndBeginRequestAreBigEndian) {
  // Request id and content length are each cut to their low 16 bits: 0x10203 gives 02 03 and
  // 0x1ABCD gives AB CD. Padding 3 and one zero byte follow.
  EXPECT_EQ(MakeRecordHeader(kStdin, 0x10203, 0x1ABCD, 3), Bytes({1, 5, 0x02, 0x03, 0xAB, 0xCD, 3, 0}));
  // A record header with type 1, id 1 and content length 8, then the role in two bytes (1), then
  // six zero bytes.
  EXPECT_EQ(MakeBeginRequest(1), Bytes({1, 1, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  const std::string header = MakeRecordHeader(kStdout, 1, 65535, 1);
  const RecordHeader read = ReadRecordHeader(reinterpret_cast<const unsigned char*>(header.data()));
  EXPECT_EQ(read.type, kStdout);
  EXPECT_EQ(read.content_length, 65535);
  EXPECT_EQ(read.padding_length, 1);
}

// Names and values up to 127 bytes take one length byte; 128 and more take the four-byte form.
// Only the first "=" splits an entry, and an entry without "=" writes nothing.
TEST(RecordTest, NameValuePairs) {
  const std::string v127(127, 'v'), v128(128, 'v'), n200(200, 'n');
  struct Case {
    const char* what;
    CgiVariableList entries;
    std::string bytes;
  } cases[] = {
      {"short", {"AB=xyz"}, Bytes({2, 3}) + "ABxyz"},
      {"empty value", {"EMPTY="}, Bytes({5, 0}) + "EMPTY"},
      {"value keeps later =", {"QUERY_STRING=a=1&b=2"}, Bytes({12, 7}) + "QUERY_STRINGa=1&b=2"},
      {"no = gives nothing", {"NOEQUALS", "A=1"}, Bytes({1, 1}) + "A1"},
      {"127 takes one byte", {"V=" + v127}, Bytes({1, 127}) + "V" + v127},
      {"128 takes four", {"V=" + v128}, Bytes({1, 0x80, 0, 0, 128}) + "V" + v128},
      {"long name", {n200 + "=x"}, Bytes({0x80, 0, 0, 200, 1}) + n200 + "x"},
      {"empty list", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeNameValuePairs(c.entries), c.bytes) << c.what;
}

// Padding brings content plus padding to a multiple of 8: "ABC=defg" gives 2 length bytes, 3 name
// bytes and 4 value bytes, which is 9 bytes, so 7 padding bytes follow.
TEST(RecordTest, ParamsStreamIsPaddedAndEndsWithOneEmptyRecord) {
  const std::string empty_params = MakeRecordHeader(kParams, 1, 0, 0);
  // 9 content bytes: 7 padding bytes.
  EXPECT_EQ(MakeParamsRecords(1, {"ABC=defg"}),
            MakeRecordHeader(kParams, 1, 9, 7) + Bytes({3, 4}) + "ABCdefg" + std::string(7, '\0') + empty_params);
  // 8 content bytes: no padding.
  EXPECT_EQ(MakeParamsRecords(1, {"AB=cdef"}),
            MakeRecordHeader(kParams, 1, 8, 0) + Bytes({2, 4}) + "ABcdef" + empty_params);
  // An empty list still writes the closing empty record.
  EXPECT_EQ(MakeParamsRecords(1, {}), empty_params);
}

TEST(RecordTest, ParamsOverOneRecordAreSplitIntoSeveral) {
  CgiVariableList entries;
  // Forty values of 2000 bytes, together more than one record's 65535-byte limit.
  for (int i = 0; i < 40; ++i) entries.push_back("NAME" + std::to_string(i) + "=" + std::string(2000, 'a' + i % 26));
  const std::string pairs = EncodeNameValuePairs(entries);
  ASSERT_GT(pairs.size(), 65535u);
  const std::string stream = MakeParamsRecords(1, entries);
  std::string content;
  size_t offset = 0, records = 0;
  // Walks the records, joins their content and stops at the empty record.
  for (;;) {
    const RecordHeader header = ReadRecordHeader(reinterpret_cast<const unsigned char*>(stream.data() + offset));
    ASSERT_EQ(header.type, kParams);
    ASSERT_EQ((header.content_length + header.padding_length) % 8, 0);
    content.append(stream, offset + kRecordHeaderSize, header.content_length);
    offset += kRecordHeaderSize + header.content_length + header.padding_length;
    ++records;
    if (header.content_length == 0) break;
  }
  EXPECT_EQ(offset, stream.size());
  // Two records carry the pairs and the third is the empty one.
  EXPECT_EQ(records, 3u);
  EXPECT_EQ(content, pairs);
}

// The records written straight from the host's set are those of the entry list built from it, for
// sets that need no padding, some, a long length form, several records, or have no entries at all.
TEST(RecordTest, RequestRecordsFromTheSetEqualThoseOfTheEntryList) {
  // Builds the host's set: each entry ends with a NUL, and one more NUL closes the set.
  const auto set_of = [](const std::vector<std::string>& entries) {
    std::string set;
    for (const std::string& entry : entries) set.append(entry).push_back('\0');
    return set.append(1, '\0');
  };
  std::vector<std::string> huge;
  for (int i = 0; i < 40; ++i) huge.push_back("HTTP_X" + std::to_string(i) + "=" + std::string(2000, 'a' + i % 26));
  huge.push_back("QUERY_STRING=" + std::string(300, 'q'));
  const std::vector<std::vector<std::string>> sets = {
      {},
      {"SERVER_NAME=h", "HTTP_HOST=h:80", "HTTP_PROXY=x", "REQUEST_METHOD=GET", "CONTENT_LENGTH=0", "HTTPS=off"},
      {"HTTP_COOKIE=" + std::string(200, 'c'), "SCRIPT_FILENAME=/srv/www/index.php", "SERVER_PROTOCOL=HTTP/1.0"},
      huge,
  };
  for (const std::vector<std::string>& entries : sets) {
    const RequestVariables variables(set_of(entries));
    EXPECT_EQ(MakeRequestRecords(7, variables),
              MakeBeginRequest(7) + MakeParamsRecords(7, BuildCgiVariables(variables)))
        << entries.size() << " entries";
  }
}

// Ending stdin and an empty stdin record give the same bytes. One byte of data is padded by 7 to
// reach 8.
TEST(RecordTest, StdinRecords) {
  std::string end_of_stdin;
  AppendEndOfStdin(end_of_stdin, 1);
  EXPECT_EQ(end_of_stdin, MakeRecordHeader(kStdin, 1, 0, 0));
  EXPECT_EQ(MakeStdinRecord(1, ""), MakeRecordHeader(kStdin, 1, 0, 0));
  EXPECT_EQ(MakeStdinRecord(1, "x"), MakeRecordHeader(kStdin, 1, 1, 7) + "x" + std::string(7, '\0'));
}

}  // namespace
}  // namespace kovra::plugins::fastcgi
