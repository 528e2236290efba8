/*
 * Table tests for the text rules: list splitting, the three number readers and how each treats
 * signs, blanks, full-width forms and overflow, ASCII case folding and search, trimming,
 * replacing, UTF-8 cutting, even-length hexadecimal, the two line splitters and HTML escaping.
 * Each table row gives an input and the exact result expected, and the text is printed when a row
 * fails.
 */
#include "platform/text_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace kovra::platform {
namespace {

// Saturation limits that the 32-bit readers must stop at.
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

// Full-width forms in UTF-8.
#define FW_0 "\xEF\xBC\x90"
#define FW_1 "\xEF\xBC\x91"
#define FW_2 "\xEF\xBC\x92"
#define FW_3 "\xEF\xBC\x93"
#define FW_4 "\xEF\xBC\x94"
#define FW_5 "\xEF\xBC\x95"
#define FW_8 "\xEF\xBC\x98"
#define FW_9 "\xEF\xBC\x99"
#define FW_PLUS "\xEF\xBC\x8B"
#define FW_MINUS "\xEF\xBC\x8D"
#define FW_BLANK "\xE3\x80\x80"

TEST(SplitList, FollowsTheListRule) {
  struct Case {
    std::string_view text;
    char separator;
    std::vector<std::string> pieces;
  };
  // Only the final empty piece is dropped: "a,b,," gives a, b, then the empty piece between the
  // last two commas, and the loop stops because the text ends after a separator.
  const Case cases[] = {
      {"", ',', {}},
      {"a", ',', {"a"}},
      {"a,b", ',', {"a", "b"}},
      {"a,,b", ',', {"a", "", "b"}},
      {"a,b,", ',', {"a", "b"}},
      {"a,b,,", ',', {"a", "b", ""}},
      {",", ',', {""}},
      {",a", ',', {"", "a"}},
      {" a , b ", ',', {" a ", " b "}},
      {"\xE4\xB8\xAD,\xE6\x96\x87", ',', {"\xE4\xB8\xAD", "\xE6\x96\x87"}},
      // The MIME map splits its lines at "=" by the same rule.
      {"html=text/html=", '=', {"html", "text/html"}},
      {"=text/plain", '=', {"", "text/plain"}},
      {"a=b=c", '=', {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitList(c.text, c.separator), c.pieces) << "text: \"" << c.text << "\"";
  }
}

TEST(ReadSettingNumber, ReadsLeadingDigitsAfterBlanksAndMinusSigns) {
  struct Case {
    std::string_view text;
    int32_t number;
  };
  // ReadSettingNumber skips every "-" in a row but no blank after it, and takes no "+": so "--5"
  // gives -5 while "- 5" and "+5" give 0.
  const Case cases[] = {
      {"30000", 30000},
      {"  25000abc", 25000},
      {"\t \t42", 42},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"-12", -12},
      {"--5", -5},
      {"---7x", -7},
      {"- 5", 0},
      {"+5", 0},
      {"0042", 42},
      {"12 34", 12},
      {"2147483647", kMax32},
      {"2147483648", kMax32},
      {"99999999999999999999999", kMax32},
      {"-2147483648", kMin32},
      {"-99999999999", kMin32},
      {FW_5, 0},  // the server's reader knows no full-width forms
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadSettingNumber(c.text), c.number) << "text: \"" << c.text << "\"";
  }
}

TEST(FullWidthToAscii, TurnsDigitsSignsAndBlankOnly) {
  struct Case {
    std::string_view text;
    std::string_view ascii;
  };
  // Only digits, the two signs and the full-width blank are turned; other full-width forms and cut
  // sequences pass through byte for byte.
  const Case cases[] = {
      {FW_0 FW_1 FW_2 FW_3 FW_4 FW_5 "\xEF\xBC\x96\xEF\xBC\x97" FW_8 FW_9, "0123456789"},
      {FW_PLUS FW_MINUS FW_BLANK, "+- "},
      {"port " FW_8 "0", "port 80"},
      {"\xEF\xBD\x81", "\xEF\xBD\x81"},              // full-width letter a stays
      {"\xEF\xBC\x81", "\xEF\xBC\x81"},              // full-width "!" stays
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"1\xEF\xBC", "1\xEF\xBC"},                    // a cut sequence is kept as it is
      {"\xE3\x80", "\xE3\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FullWidthToAscii(c.text), c.ascii);
  }
}

TEST(ReadSiteNumber16, ReadsFullWidthFormsAndCutsTo16Bits) {
  struct Case {
    std::string_view text;
    int16_t number;
  };
  // Overflow wraps here instead of saturating: "32768" becomes -32768, and "70000" is 70000 -
  // 65536 = 4464.
  const Case cases[] = {
      {"8080", 8080},
      {"8080abc", 8080},
      {"  443", 443},
      {FW_8 FW_0 FW_8 FW_0, 8080},
      {FW_BLANK FW_8 FW_0, 80},
      {FW_PLUS FW_5, 5},
      {FW_MINUS FW_5, -5},
      {"+5", 5},
      {"-1", -1},
      {"--5", 0},
      {"true", 0},
      {"", 0},
      {"1", 1},
      {"32767", 32767},
      {"32768", -32768},
      {"65535", -1},
      {"65536", 0},
      {"70000", 4464},
      {"-70000", -4464},
      {"99999999999999999999", -1},  // the whole number modulo 2^16
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadSiteNumber16(c.text), c.number) << "text: \"" << c.text << "\"";
  }
}

// Cast back to uint16_t, the int16_t covers every port up to 65535; "65537" wraps past 65536 to 1.
TEST(ReadSiteNumber16, GivesEveryPortUpTo65535TakenWithoutSign) {
  EXPECT_EQ(static_cast<uint16_t>(ReadSiteNumber16("65535")), 65535);
  EXPECT_EQ(static_cast<uint16_t>(ReadSiteNumber16("65537")), 1);
}

TEST(ReadFormNumber, ReadsFullWidthFormsAndSaturates) {
  struct Case {
    std::string_view text;
    int32_t number;
  };
  // ReadFormNumber takes full-width forms and either sign like the site reader, but saturates like
  // the setting reader.
  const Case cases[] = {
      {FW_1 FW_2 FW_3, 123},
      {FW_MINUS FW_1 FW_2, -12},
      {" " FW_BLANK "7x", 7},
      {"+8", 8},
      {"-8", -8},
      {"--5", 0},
      {"abc", 0},
      {"", 0},
      {"30000", 30000},
      {"2147483648", kMax32},
      {"-2147483649", kMin32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadFormNumber(c.text), c.number) << "text: \"" << c.text << "\"";
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // Bytes of multi-byte characters are left as they are; only a to z and A to Z change.
  EXPECT_EQ(AsciiUpper("abc-XYZ \xC3\xA9\xE4\xB8\xAD"), "ABC-XYZ \xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(AsciiLower("ABC-xyz \xC3\x89"), "abc-xyz \xC3\x89");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("True", "TRUE"));
  EXPECT_TRUE(EqualsIgnoreAsciiCase("", ""));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("TRUE ", "TRUE"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xC3\xA9", "\xC3\x89"));  // é and É are not ASCII
}

TEST(FindIgnoreAsciiCase, FindsTheFirstMatchOnCharacterStarts) {
  struct Case {
    std::string_view haystack;
    std::string_view needle;
    size_t position;
  };
  constexpr size_t npos = std::string_view::npos;
  // In the first row the prefix "/opt/kovra/Kovra " is 17 bytes long, so "/WORKER" matches at 17.
  const Case cases[] = {
      {"/opt/kovra/Kovra /WORKER", "/worker", 17},
      {"/opt/kovra/Kovra /workers", "/worker", 17},
      {"/var/kovra/Kovra", "/v", 0},
      {"abc", "", 0},
      {"", "", 0},
      {"abc", "abcd", npos},
      {"abc", "x", npos},
      {"aXbx", "X", 1},
      // The second and third bytes of U+4E2D must not match as a start.
      {"\xE4\xB8\xAD", "\xB8\xAD", npos},
      {"\xE4\xB8\xAD/v", "/V", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindIgnoreAsciiCase(c.haystack, c.needle), c.position)
        << "haystack: \"" << c.haystack << "\", needle: \"" << c.needle << "\"";
  }
}

TEST(TrimBlanksAndTabs, TrimsBothEndsOnly) {
  EXPECT_EQ(TrimBlanksAndTabs(" \t a b\t "), "a b");
  // Only blanks and tabs are trimmed.
  EXPECT_EQ(TrimBlanksAndTabs("\r\nx\r\n"), "\r\nx\r\n");  // line ends are not blanks
  EXPECT_EQ(TrimBlanksAndTabs(" \t "), "");
  EXPECT_EQ(TrimBlanksAndTabs("\xE3\x80\x80x"), "\xE3\x80\x80x");  // nor is the full-width blank
}

TEST(ReplaceAll, NeverSearchesInsertedText) {
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* result;
    int count;
  } cases[] = {{"a-a", "a", "aa", "aa-aa", 2},    {"{X}{X}", "{X}", "", "", 2}, {"abc", "", "z", "abc", 0},
               {"aaa", "aa", "b", "ba", 1},       {"none", "x", "y", "none", 0}, {"/a/b", "/", "\\", "\\a\\b", 2}};
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(ReplaceAll(text, c.from, c.to), c.count) << c.text;
    EXPECT_EQ(text, c.result) << c.text;
  }
}

TEST(CutUtf8Text, NeverSplitsACharacter) {
  const struct {
    std::string_view text;
    size_t max_bytes;
    std::string_view cut;
  } cases[] = {{"abc", 3, "abc"},
               {"abc", 2, "ab"},
               {"", 0, ""},
               {"a\xE4\xB8\xAD", 3, "a"},  // U+4E2D would be split: it goes whole
               {"a\xE4\xB8\xAD", 4, "a\xE4\xB8\xAD"},
               {"\xE4\xB8\xAD\xE6\x96\x87", 5, "\xE4\xB8\xAD"}};
  for (const auto& c : cases) EXPECT_EQ(CutUtf8Text(c.text, c.max_bytes), c.cut) << c.text << " " << c.max_bytes;
}

TEST(HexTextEven, EvenCountOfUpperCaseDigits) {
  const struct {
    uint32_t number;
    const char* text;
  } cases[] = {{0, "00"},       {1, "01"},           {255, "FF"},         {0x100, "0100"}, {0x123, "0123"},
               {137, "89"},     {10011, "271B"},     {10240, "2800"},     {0xC0000005, "C0000005"},
               {0xFFFFFFFF, "FFFFFFFF"}, {0x1FFFFFFF, "1FFFFFFF"}, {0x10000000, "10000000"}, {0xFFFFFFF, "0FFFFFFF"}};
  for (const auto& c : cases) EXPECT_EQ(HexTextEven(c.number), c.text) << c.number;
}

// One row of a line-splitting table: the input text and the lines expected, in order.
struct LinesCase {
  const char* text;
  std::vector<std::string> lines;
};

// What a line splitter hands over for each case, compared with the lines expected.
template <typename Splitter>
void ExpectLines(Splitter split, std::initializer_list<LinesCase> cases) {
  for (const LinesCase& c : cases) {
    std::vector<std::string> lines;
    // The generic lambda lets one helper drive both splitter templates.
    split(c.text, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

TEST(ForEachLogLine, SplitsAtEveryLineBreakWithoutEmptyLines) {
  ExpectLines([](std::string_view text, auto visit) { ForEachLogLine(text, visit); },
              {{"", {}},
               {"one", {"one"}},
               {"one\r\ntwo\nthree\r", {"one", "two", "three"}},
               {"\n\n a \r\r\nb", {" a ", "b"}},
               {"forged\r[ Core ] line", {"forged", "[ Core ] line"}}});
}

TEST(ForEachCrLfLine, SplitsOnlyAtCrLfAndKeepsInnerEmptyLines) {
  ExpectLines([](std::string_view text, auto visit) { ForEachCrLfLine(text, visit); },
              {{"", {}},
               {"a: 1", {"a: 1"}},
               {"a: 1\r\n", {"a: 1"}},
               {"a: 1\r\n\r\nb\nc\rd", {"a: 1", "", "b\nc\rd"}},
               {"\r\n\r\n", {"", ""}},
               {"x\r", {"x\r"}}});
}

TEST(HtmlEscape, EscapesMarkupAndBothQuotes) {
  // Both quote marks are escaped, so the result also fits inside single- or double-quoted
  // attribute values.
  EXPECT_EQ(HtmlEscape("<b>&\"x'.txt"), "&lt;b&gt;&amp;&quot;x&#39;.txt");
  EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");  // escaped once more, never taken as markup
  EXPECT_EQ(HtmlEscape("/\xE4\xB8\xAD a+b"), "/\xE4\xB8\xAD a+b");
  EXPECT_EQ(HtmlEscape(""), "");
}

}  // namespace
}  // namespace kovra::platform
