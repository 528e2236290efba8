#include "server/http/conditional_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

constexpr char kLastModified[] = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(FormETag, HashesOfPathAndDateInQuotes) {
  EXPECT_EQ(FormETag("abc", kLastModified), "\"99267:m1382798610\"");
  EXPECT_EQ(FormETag("", ""), "\"0:0\"");
}

TEST(IsNotModified, ExactWholeTextComparisons) {
  const std::string etag = FormETag("/srv/www/a.html", kLastModified);
  const struct {
    bool has_range;
    std::string since, none_match;
    bool not_modified;
  } cases[] = {
      {false, kLastModified, "", true},
      {false, "", etag, true},
      {false, "Sun, 06 Nov 1994 08:49:38 GMT", "", false},  // a later date is not a match
      {false, "Sunday, 06-Nov-94 08:49:37 GMT", "", false},  // nor another form of the same date
      {false, "", "W/" + etag, false},
      {false, "", etag + ", \"x\"", false},
      {false, "", "*", false},
      {false, "", "", false},
      {true, kLastModified, etag, false},  // a Range header never gets 304
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNotModified(c.has_range, c.since, c.none_match, kLastModified, etag), c.not_modified)
        << c.since << " | " << c.none_match;
  }
}

TEST(ParseRangeHeader, PiecesAndFailures) {
  const struct {
    std::string text;
    bool parses;
    std::vector<std::pair<std::string, std::string>> pieces;
  } cases[] = {
      {"bytes=0-99", true, {{"0", "99"}}},
      {"bytes=900-", true, {{"900", ""}}},
      {"bytes=-500", true, {{"", "500"}}},
      {"bytes=0-1,bytes=5-6", true, {{"0", "1"}, {"5", "6"}}},
      {"bytes=5--3", true, {{"5", "-3"}}},
      {"xbytes=0-5", true, {{"=0", "5"}}},  // "bytes=" anywhere, then six characters dropped
      {"bytes=0-1,5-6", false, {}},
      {"Bytes=0-5", false, {}},
      {"bytes=5", false, {}},
      {"bytes=0-1,", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<RangePiece> pieces;
    ASSERT_EQ(ParseRangeHeader(c.text, pieces), c.parses) << c.text;
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.text;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].start_text, c.pieces[i].first) << c.text;
      EXPECT_EQ(pieces[i].end_text, c.pieces[i].second) << c.text;
    }
  }
}

TEST(EvaluateRange, OutcomesOnAThousandByteFile) {
  constexpr int64_t kSize = 1000;
  using enum RangeKind;
  const struct {
    bool has_range;
    std::string text;
    RangeKind kind;
    int64_t first, last;
    std::string content_range;
  } cases[] = {
      {false, "", kNone, 0, 0, ""},
      {true, "bytes=0-99", kSatisfiable, 0, 99, "bytes 0-99/1000"},
      {true, "bytes=900-", kSatisfiable, 900, 999, "bytes 900-999/1000"},
      {true, "bytes=-500", kSatisfiable, 0, 500, "bytes 0-500/1000"},
      {true, "bytes=0-1,bytes=5-6", kSatisfiable, 0, 1, "bytes 0-1/1000"},
      {true, "bytes=0-0", kSatisfiable, 0, 0, "bytes 0-0/1000"},
      {true, "bytes=999-999", kSatisfiable, 999, 999, "bytes 999-999/1000"},
      {true, "bytes=990-5000", kSatisfiable, 990, 999, "bytes 990-999/1000"},
      {true, "bytes=0-99999999999999999999999", kSatisfiable, 0, 999, "bytes 0-999/1000"},
      {true, "bytes=1000-", kUnsatisfiable, 0, 0, "bytes */1000"},
      {true, "bytes=1000-1200", kUnsatisfiable, 0, 0, "bytes */1000"},
      {true, "bytes=99999999999999999999999-", kUnsatisfiable, 0, 0, "bytes */1000"},
      {true, "bytes=50-10", kUnsatisfiable, 0, 0, "bytes */1000"},
      {true, "bytes=5--3", kUnsatisfiable, 0, 0, "bytes */1000"},
      {true, "bytes=0--99999999999999999999999", kUnsatisfiable, 0, 0, "bytes */1000"},
      {true, "", kMalformed, 0, 0, ""},
      {true, "bytes=0-1,5-6", kMalformed, 0, 0, ""},
      {true, "Bytes=0-5", kMalformed, 0, 0, ""},
      {true, "bytes=5", kMalformed, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const RangeResult range = EvaluateRange(c.has_range, c.text, kSize);
    EXPECT_EQ(range.kind, c.kind) << c.text;
    if (c.kind == kSatisfiable) {
      EXPECT_EQ(range.first, c.first) << c.text;
      EXPECT_EQ(range.last, c.last) << c.text;
    }
    if (c.kind == kSatisfiable || c.kind == kUnsatisfiable) {
      EXPECT_EQ(ContentRangeText(range, kSize), c.content_range) << c.text;
    }
  }
}

TEST(EvaluateRange, NumbersSkipBlanksAndStopAtOtherCharacters) {
  // An end text without digits reads as 0, so "5-x" asks for an end before its start.
  EXPECT_EQ(EvaluateRange(true, "bytes= 5-x", 1000).kind, RangeKind::kUnsatisfiable);
  const RangeResult range = EvaluateRange(true, "bytes=  +7-12abc", 1000);
  EXPECT_EQ(range.kind, RangeKind::kSatisfiable);
  EXPECT_EQ(range.first, 7);
  EXPECT_EQ(range.last, 12);
  const RangeResult letters = EvaluateRange(true, "bytes=a-b", 1000);  // no digits anywhere: byte 0
  EXPECT_EQ(letters.kind, RangeKind::kSatisfiable);
  EXPECT_EQ(letters.last, 0);
}

TEST(EvaluateRange, EmptyFileHasNoSatisfiableRange) {
  for (const char* text : {"bytes=0-", "bytes=0-0", "bytes=-5"}) {
    const RangeResult range = EvaluateRange(true, text, 0);
    EXPECT_EQ(range.kind, RangeKind::kUnsatisfiable) << text;
    EXPECT_EQ(ContentRangeText(range, 0), "bytes */0");
  }
}

}  // namespace
}  // namespace kovra
