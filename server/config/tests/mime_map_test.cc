/*
 * Checks the MIME map rules at two levels. A table of byte strings is run through ParseMimeTypes,
 * each with its expected verdict and pairs. File-level tests of LoadMimeTypesFile open a temporary
 * error log to see whether a line was written. ToPairs flattens entries into plain string pairs so
 * that whole maps compare with EXPECT_EQ.
 */
#include "server/config/mime_map.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/files/tests/temp_dir.h"
#include "server/log/error_log.h"

namespace kovra {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;
using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs ToPairs(const std::vector<MimeEntry>& map) {
  Pairs pairs;
  for (const MimeEntry& entry : map) pairs.emplace_back(entry.extension, entry.content_type);
  return pairs;
}

// One table row: name becomes the test's name, accepted is the expected return value, and pairs is
// the map expected after the call.
struct MimeCase {
  const char* name;
  std::string bytes;
  bool accepted;
  Pairs pairs;
};

class ParseMimeTypesTest : public ::testing::TestWithParam<MimeCase> {};

TEST_P(ParseMimeTypesTest, FollowsTheFileRules) {
  const MimeCase& c = GetParam();
  // The map starts non-empty so that each row also shows the map is replaced, not appended to,
  // even when the bytes are rejected.
  std::vector<MimeEntry> map = {{"stale", "entry"}};
  EXPECT_EQ(ParseMimeTypes(c.bytes, map), c.accepted);
  EXPECT_EQ(ToPairs(map), c.pairs);
}

// The CR LF header used by most rows; the rows about line ends and headers spell their own first
// lines out.
const std::string kHeader = "[MimeTypes]\r\n";

// An empty file is accepted with no pairs. A line counts only when it splits into an extension and
// a type: html= and a=b=c are ignored, while html=text/html= keeps its pair and =text/plain keeps
// an empty extension. A zero byte ends a line, a lone CR stays inside the text, and the header
// must be exactly [MimeTypes], with no byte order mark, trailing blank or empty line before it.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseMimeTypesTest,
    ::testing::Values(
        MimeCase{"Empty", "", true, {}},
        MimeCase{"HeaderOnly", "[MimeTypes]", true, {}},
        MimeCase{"Pairs", kHeader + "html=text/html\r\ncss=text/css\r\n", true,
                 {{"html", "text/html"}, {"css", "text/css"}}},
        MimeCase{"LastLineWithoutLineEnd", kHeader + "txt=text/plain", true, {{"txt", "text/plain"}}},
        MimeCase{"DuplicatesKeptInOrder", kHeader + "htm=text/html\r\nhtm=text/plain\r\n", true,
                 {{"htm", "text/html"}, {"htm", "text/plain"}}},
        MimeCase{"TextsUnchanged", kHeader + " Htm = Text/HTML \r\n", true, {{" Htm ", " Text/HTML "}}},
        MimeCase{"TrailingEqualsDropped", kHeader + "html=text/html=\r\n", true, {{"html", "text/html"}}},
        MimeCase{"ExtensionAloneIgnored", kHeader + "html=\r\nhtml\r\n", true, {}},
        MimeCase{"EmptyExtensionKept", kHeader + "=text/plain\r\n", true, {{"", "text/plain"}}},
        MimeCase{"ThreePiecesIgnored", kHeader + "a=b=c\r\na==c\r\n", true, {}},
        MimeCase{"EmptyAndSectionLinesIgnored", kHeader + "\r\n[Other]\r\nx=y\r\n", true, {{"x", "y"}}},
        MimeCase{"ZeroByteEndsALine", "[MimeTypes]\0junk\r\npng=image/png\0=x\r\n"s, true,
                 {{"png", "image/png"}}},
        MimeCase{"SmallLetterHeader", "[mimetypes]\r\nhtml=text/html\r\n", false, {}},
        MimeCase{"LineFeedOnly", "[MimeTypes]\nhtml=text/html\ncss=text/css", true,
                 {{"html", "text/html"}, {"css", "text/css"}}},
        // A pair added with a Linux editor to a file written on Windows, and the reverse.
        MimeCase{"MixedLineEnds", "[MimeTypes]\r\nhtml=text/html\r\nmd=text/markdown\nwebp=image/webp\n\r\n", true,
                 {{"html", "text/html"}, {"md", "text/markdown"}, {"webp", "image/webp"}}},
        MimeCase{"LoneCarriageReturnStaysInTheLine", "[MimeTypes]\r\na=b\rc\r\nx=y\r", true,
                 {{"a", "b\rc"}, {"x", "y\r"}}},
        MimeCase{"LineFeedOnlyWrongHeader", "[MimeTypes]x\nhtml=text/html\n", false, {}},
        MimeCase{"ByteOrderMark", "\xEF\xBB\xBF[MimeTypes]\r\nhtml=text/html\r\n", false, {}},
        MimeCase{"BlankAfterHeader", "[MimeTypes] \r\nhtml=text/html\r\n", false, {}},
        MimeCase{"EmptyFirstLine", "\r\n[MimeTypes]\r\nhtml=text/html\r\n", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each test opens a fresh error log in its own temporary directory, so the log holds only what
// that test wrote.
class LoadMimeTypesTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenErrorLog(log_path_); }
  void TearDown() override { CloseErrorLog(); }

  TempDir dir_;
  // Members initialise in declaration order, so dir_ already exists when these paths are built
  // from it.
  std::string log_path_ = dir_.File("error.log");
  std::string mime_path_ = dir_.File("Config/MimeTypes.ini");
};

TEST_F(LoadMimeTypesTest, FillsTheMapFromTheFile) {
  WriteFileBytes(mime_path_, kHeader + "html=text/html\r\npng=image/png\r\n");
  EXPECT_EQ(ToPairs(LoadMimeTypesFile(mime_path_)), (Pairs{{"html", "text/html"}, {"png", "image/png"}}));
  EXPECT_EQ(ReadFileBytes(log_path_), "");
}

// Neither case logs anything: the missing file fails to open, and the zero-byte file is an
// accepted empty parse.
TEST_F(LoadMimeTypesTest, MissingOrEmptyFileGivesAnEmptyMapWithoutALogLine) {
  EXPECT_TRUE(LoadMimeTypesFile(mime_path_).empty());
  WriteFileBytes(mime_path_, "");
  EXPECT_TRUE(LoadMimeTypesFile(mime_path_).empty());
  EXPECT_EQ(ReadFileBytes(log_path_), "");
}

TEST_F(LoadMimeTypesTest, WrongFirstLineIsLoggedAndGivesAnEmptyMap) {
  WriteFileBytes(mime_path_, "[mimetypes]\r\nhtml=text/html\r\n");
  EXPECT_TRUE(LoadMimeTypesFile(mime_path_).empty());
  const std::string log = ReadFileBytes(log_path_);
  // The log line begins with 19 bytes that the comparison skips; this check stops substr from
  // throwing on a shorter log.
  ASSERT_GE(log.size(), 19u);
  EXPECT_EQ(log.substr(19), " - - [Worker] Error loading mime types.\r\n\r\n");
}

}  // namespace
}  // namespace kovra
