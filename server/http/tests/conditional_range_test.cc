#include "server/http/conditional_range.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kovra {
namespace {

constexpr char kLastModified[] = "Sun, 06 Nov 1994 08:49:37 GMT";

struct stat FileInfo(off_t size, time_t seconds, long nanoseconds) {
  struct stat info {};
  info.st_size = size;
  info.st_mtim.tv_sec = seconds;
  info.st_mtim.tv_nsec = nanoseconds;
  return info;
}

TEST(FormETag, DistinctPerFileAndVersion) {
  const struct stat info = FileInfo(6, 1700000000, 5);
  // "aA.txt" and "BB.txt" share a 31-based string hash; their tags must still differ.
  EXPECT_NE(FormETag("/srv/www/aA.txt", info), FormETag("/srv/www/BB.txt", info));
  EXPECT_NE(FormETag("/srv/www/aA.txt", info), FormETag("/srv/www/aA.txt", FileInfo(7, 1700000000, 5)));
  EXPECT_NE(FormETag("/srv/www/aA.txt", info), FormETag("/srv/www/aA.txt", FileInfo(6, 1700000000, 6)));
  EXPECT_EQ(FormETag("/srv/www/aA.txt", info), FormETag("/srv/www/aA.txt", FileInfo(6, 1700000000, 5)));
  const std::string etag = FormETag("/srv/www/aA.txt", info);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  EXPECT_TRUE(etag.ends_with("-6-" + [] {
    char text[32];
    std::snprintf(text, sizeof text, "%llx\"", 1700000000ull * 1000000000ull + 5);
    return std::string(text);
  }()));
}

TEST(GzipCopyETag, AnotherTagInsideTheQuotes) {
  const std::string etag = FormETag("/srv/www/aA.txt", FileInfo(6, 1700000000, 5));
  EXPECT_EQ(GzipCopyETag(etag), etag.substr(0, etag.size() - 1) + "-gzip\"");
  EXPECT_NE(GzipCopyETag(etag), etag);
}

TEST(IsNotModified, ExactWholeTextComparisons) {
  const std::string etag = FormETag("/srv/www/a.html", FileInfo(10, 784111777, 0));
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
      // A present If-None-Match decides alone: another representation's tag is no match even when
      // the date they share is.
      {false, kLastModified, GzipCopyETag(etag), false},
      {false, "Sun, 06 Nov 1994 08:49:38 GMT", etag, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNotModified(c.has_range, c.since, c.none_match, kLastModified, etag), c.not_modified)
        << c.since << " | " << c.none_match;
  }
}

TEST(IfRangeAllowsRange, StrongTagOrExactDate) {
  const std::string etag = "\"abc-6-1\"";
  const struct {
    bool present;
    std::string value;
    bool allows;
  } cases[] = {
      {false, "", true},           // no If-Range: the Range counts
      {true, etag, true},          // the current tag
      {true, kLastModified, true},  // the current date, as sent in Last-Modified
      {true, "\"abc-6-0\"", false},  // a tag of another version
      {true, "W/" + etag, false},  // weak tags never match
      {true, "Sun, 06 Nov 1994 08:49:38 GMT", false},
      {true, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IfRangeAllowsRange(c.present, c.value, kLastModified, etag), c.allows) << c.value;
  }
  // Without a date of its own (a gzip copy shares its file's), only the tag can allow a range.
  EXPECT_FALSE(IfRangeAllowsRange(true, kLastModified, "", etag));
  EXPECT_TRUE(IfRangeAllowsRange(true, etag, "", etag));
}

TEST(EvaluateRange, OutcomesOnAThousandByteFile) {
  constexpr int64_t kSize = 1000;
  using enum RangeKind;
  const struct {
    bool has_range;
    std::string text;
    RangeKind kind;
    int64_t first, last;
  } cases[] = {
      {false, "", kNone, 0, 0},
      {true, "bytes=0-99", kSatisfiable, 0, 99},
      {true, "bytes=900-", kSatisfiable, 900, 999},
      {true, "bytes=-500", kSatisfiable, 500, 999},  // the last 500 bytes
      {true, "bytes=-1", kSatisfiable, 999, 999},
      {true, "bytes=-5000", kSatisfiable, 0, 999},  // longer than the file: all of it
      {true, "bytes=0-0", kSatisfiable, 0, 0},
      {true, "bytes=999-999", kSatisfiable, 999, 999},
      {true, "bytes=990-5000", kSatisfiable, 990, 999},
      {true, "bytes=0-99999999999999999999999", kSatisfiable, 0, 999},
      {true, "Bytes=0-5", kSatisfiable, 0, 5},  // units compare without case
      {true, "bytes= 7-12 ", kSatisfiable, 7, 12},
      {true, "bytes=0-5,", kSatisfiable, 0, 5},  // empty list elements do not count
      {true, "bytes=1000-", kUnsatisfiable, 0, 0},
      {true, "bytes=1000-1200", kUnsatisfiable, 0, 0},
      {true, "bytes=99999999999999999999999-", kUnsatisfiable, 0, 0},
      {true, "bytes=-0", kUnsatisfiable, 0, 0},
      {true, "bytes=1000-1001,2000-", kUnsatisfiable, 0, 0},  // several, none satisfiable
      // Ignored: the whole file goes out.
      {true, "bytes=0-1,5-6", kNone, 0, 0},  // several ranges
      {true, "bytes=0-1,bytes=5-6", kNone, 0, 0},
      {true, "items=0-5", kNone, 0, 0},  // unknown unit
      {true, "", kNone, 0, 0},
      {true, "bytes=", kNone, 0, 0},
      {true, "bytes=5", kNone, 0, 0},
      {true, "bytes=-", kNone, 0, 0},
      {true, "bytes=50-10", kNone, 0, 0},  // last before first: invalid, not unsatisfiable
      {true, "bytes=5--3", kNone, 0, 0},
      {true, "bytes=+7-12", kNone, 0, 0},
      {true, "bytes=a-b", kNone, 0, 0},
      {true, "bytes=5-x", kNone, 0, 0},
      {true, "xbytes=0-5", kNone, 0, 0},
  };
  for (const auto& c : cases) {
    const RangeResult range = EvaluateRange(c.has_range, c.text, kSize);
    EXPECT_EQ(range.kind, c.kind) << c.text;
    if (c.kind == kSatisfiable) {
      EXPECT_EQ(range.first, c.first) << c.text;
      EXPECT_EQ(range.last, c.last) << c.text;
      EXPECT_EQ(ContentRangeText(range, kSize), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) +
                                                    "/1000") << c.text;
    }
    if (c.kind == kUnsatisfiable) {
      EXPECT_EQ(ContentRangeText(range, kSize), "bytes */1000") << c.text;
    }
  }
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
