/*
 * Tests for RequestHeadCheck and CheckTransferCoding. ExpectVerdict feeds each request text to one
 * checker whole and to a second one byte by byte, and the verdicts must match. The chunked test
 * does the same with slices of three sizes. Another test shows that Scan reports where the head
 * ends and that it keeps answering kHeadComplete until Reset. The last test maps an HTTP version
 * and a header list to a TransferCodingVerdict.
 */
#include "server/net/request_head_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "server/net/request.h"

namespace kovra::net {
namespace {

using Verdict = RequestHeadCheck::Verdict;

// The verdict for the whole text, fed at once and byte by byte (the rules must not depend on where
// reads split the stream).
void ExpectVerdict(const std::string& text, Verdict expected) {
  // One Scan call over the whole text gives the reference verdict.
  RequestHeadCheck whole;
  EXPECT_EQ(whole.Scan(text.data(), text.size()), expected) << text.substr(0, 80);
  // This checker sees one byte per call and stops at the first final verdict, so the verdict
  // compared is the first one reached, whatever later bytes would give.
  RequestHeadCheck split;
  Verdict verdict = Verdict::kNeedMore;
  for (char c : text) {
    verdict = split.Scan(&c, 1);
    if (verdict != Verdict::kNeedMore) break;
  }
  EXPECT_EQ(verdict, expected) << "byte by byte: " << text.substr(0, 80);
}

TEST(RequestHeadCheckTest, RefusesWhatTheLenientParserLetsThrough) {
  struct Case {
    std::string text;
    Verdict verdict;
  };
  // One slash plus kMaxRequestTargetLength - 1 letters makes exactly kMaxRequestTargetLength
  // bytes, which passes; the case with one more letter gives kTargetTooLong, so the limit is
  // inclusive.
  const std::string longest_target = "/" + std::string(kMaxRequestTargetLength - 1, 'a');
  // Names that only contain Host pass, but a second Host in another case is refused. So are a
  // blank or tab before the colon, a parenthesis, an empty name and a line without a colon. Folded
  // lines, a blank before the first header and a CR not followed by LF are also refused. A head
  // without its blank line still needs more.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Y: 1\r\n\r\n", Verdict::kHeadComplete},
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Verdict::kHeadComplete},  // empty lines before
      {"GET / HTTP/1.1\nHost: a\n\n", Verdict::kHeadComplete},
      {"GET /\r\n\r\n", Verdict::kHeadComplete},  // no version: the parser decides
      {"GET / HTTP/1.1\r\nX-Host: a\r\nHosts: b\r\nHost: c\r\nHos: d\r\n\r\n", Verdict::kHeadComplete},
      {"GET / HTTP/1.1\r\nX: a b : c\r\n\r\n", Verdict::kHeadComplete},  // a colon in a value
      {"GET " + longest_target + " HTTP/1.1\r\n\r\n", Verdict::kHeadComplete},
      {"GET " + longest_target + "a HTTP/1.1\r\n\r\n", Verdict::kTargetTooLong},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nX\tY: 1\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nX(Y): 1\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\n: 1\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nNo-Colon\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n folded\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\tfolded\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", Verdict::kMalformed},  // blank before the first header
      {"GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\n\rX", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\n", Verdict::kNeedMore},
  };
  // Each case runs through both the whole and the byte-by-byte feed.
  for (const Case& c : cases) ExpectVerdict(c.text, c.verdict);
}

// Reads that end inside a target, a value or the rest of the request line give the same verdicts.
TEST(RequestHeadCheckTest, ChunkedReadsGiveTheSameVerdicts) {
  // One slash plus kMaxRequestTargetLength letters is one byte over the limit.
  const std::string long_target = "/" + std::string(kMaxRequestTargetLength, 'a');
  const std::vector<std::pair<std::string, Verdict>> cases = {
      {"GET /a/long/target?q=1 HTTP/1.1\r\nHost: a\r\nX-Long-Value: " + std::string(50, 'v') + "\r\n\r\n",
       Verdict::kHeadComplete},
      {"GET " + long_target + " HTTP/1.1\r\n\r\n", Verdict::kTargetTooLong},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n Y\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(40, 'v'), Verdict::kNeedMore},
  };
  // Each chunk size splits targets, values and request lines at different places. Every slice
  // takes min(chunk, rest), so a 40-byte text in chunks of 16 goes as 16, 16 and 8.
  for (size_t chunk : {size_t{3}, size_t{7}, size_t{16}}) {
    for (const auto& [text, expected] : cases) {
      RequestHeadCheck check;
      Verdict verdict = Verdict::kNeedMore;
      for (size_t at = 0; at < text.size() && verdict == Verdict::kNeedMore; at += chunk) {
        verdict = check.Scan(text.data() + at, std::min(chunk, text.size() - at));
      }
      EXPECT_EQ(verdict, expected) << chunk << ": " << text.substr(0, 60);
    }
  }
}

TEST(RequestHeadCheckTest, StopsAtTheEndOfTheHeadUntilReset) {
  // The bytes after the blank line hold a leading blank and a colon, which would be malformed if
  // they were checked as a head.
  const std::string stream = "POST / HTTP/1.1\r\nHost: a\r\n\r\n body: with blanks\r\n";
  RequestHeadCheck check;
  size_t consumed = 0;
  // The overload with consumed reports the bytes up to and including the blank line, which is
  // where the body begins.
  EXPECT_EQ(check.Scan(stream.data(), stream.size(), consumed), Verdict::kHeadComplete);
  EXPECT_EQ(consumed, stream.find(" body"));
  // Once the head is complete, further bytes are not checked and the verdict stays kHeadComplete.
  EXPECT_EQ(check.Scan(" \r\n", 3), Verdict::kHeadComplete);  // body bytes are not a head
  // Without Reset, the next request's leading-blank header would be hidden behind the
  // kHeadComplete that is still held.
  check.Reset();
  const std::string next = "GET / HTTP/1.1\r\n Host: a\r\n\r\n";
  EXPECT_EQ(check.Scan(next.data(), next.size()), Verdict::kMalformed);  // the next request checked afresh
}

TEST(CheckTransferCodingTest, OnlyOneChunkedFromAnHttp11Client) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    uint16_t version;
    Headers headers;
    TransferCodingVerdict verdict;
  };
  // Chunked is accepted only from kHttp11, once and as the only coding. Case, surrounding blanks
  // and empty list elements do not matter. A repeat, whether in one field or in two, and an empty
  // value are malformed, as is any other version. Any other coding gives kUnknownCoding, including
  // chunked with a parameter and chunked after gzip.
  const std::vector<Case> cases = {
      {kHttp11, {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, TransferCodingVerdict::kChunked},
      {kHttp11, {{"transfer-encoding", " CHUNKED "}}, TransferCodingVerdict::kChunked},
      {kHttp11, {{"Transfer-Encoding", ", chunked,"}}, TransferCodingVerdict::kChunked},  // empty elements
      {kHttp10, {{"Transfer-Encoding", "chunked"}}, TransferCodingVerdict::kMalformed},
      {0x0000, {{"Transfer-Encoding", "chunked"}}, TransferCodingVerdict::kMalformed},
      {kHttp11, {{"Transfer-Encoding", "chunked, chunked"}}, TransferCodingVerdict::kMalformed},
      {kHttp11, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       TransferCodingVerdict::kMalformed},
      {kHttp11, {{"Transfer-Encoding", ""}}, TransferCodingVerdict::kMalformed},
      {kHttp11, {{"Transfer-Encoding", "gzip, chunked"}}, TransferCodingVerdict::kUnknownCoding},
      {kHttp11, {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       TransferCodingVerdict::kUnknownCoding},
      {kHttp11, {{"Transfer-Encoding", "chunked, gzip"}}, TransferCodingVerdict::kUnknownCoding},
      {kHttp11, {{"Transfer-Encoding", "identity"}}, TransferCodingVerdict::kUnknownCoding},
      {kHttp11, {{"Transfer-Encoding", "chunked;x=1"}}, TransferCodingVerdict::kUnknownCoding},
  };
  // The case index goes into the message because the cases carry no text to tell them apart.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(CheckTransferCoding(cases[i].version, cases[i].headers), cases[i].verdict) << "case " << i;
  }
}

}  // namespace
}  // namespace kovra::net
