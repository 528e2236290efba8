#include "server/http/request_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/url_path.h"
#include "server/http/ansi_text.h"

namespace kovra {
namespace {

TEST(UrlDecodePath, DecodingTable) {
  const struct {
    std::string raw;
    std::optional<std::string> decoded;
  } cases[] = {
      {"", ""},
      {"/docs/a+b%20c.txt", "/docs/a+b c.txt"},  // "+" in a path is a plus sign
      {"/c++.txt", "/c++.txt"},
      {"/%2B", "/+"},
      {"/%41%62%7e", "/Ab~"},
      {"/%2e%2E/%5C", "/../\\"},
      {"/a%00b", std::nullopt},    // a zero byte: no path
      {"/a%00", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a%zzb%4", "/a%zzb%4"},    // "%" without two hex digits stays
      {"/%", "/%"},
      {"/%E4%B8%AD.html", "/中.html"},
      {"/%E4%B8.html", "/?.html"},  // a truncated UTF-8 sequence becomes "?"
      {"/%FF%C0%AF", "/???"},       // invalid lead bytes, overlong "/"
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecodePath(c.raw), c.decoded) << c.raw;
}

// Every text over a small alphabet decodes as the three steps do one after the other, whichever
// way the function takes.
TEST(UrlDecodePath, EqualsTheStepsOneAfterTheOther) {
  auto by_the_steps = [](std::string_view raw) -> std::optional<std::string> {
    std::string decoded = platform::PercentDecode(raw);
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return Utf8ToAnsi(decoded);
  };
  const std::string alphabet("/%0Ae\xC3\xA9\x80", 8);
  for (size_t length = 0; length <= 5; ++length) {
    size_t combinations = 1;
    for (size_t i = 0; i < length; ++i) combinations *= alphabet.size();
    for (size_t n = 0; n < combinations; ++n) {
      std::string raw;
      for (size_t i = 0, rest = n; i < length; ++i, rest /= alphabet.size()) raw += alphabet[rest % alphabet.size()];
      raw += n % 3 == 0 ? std::string("\0x", 2) : std::string();
      ASSERT_EQ(UrlDecodePath(raw), by_the_steps(raw)) << raw;
    }
  }
}

TEST(Utf8ToAnsi, WellFormedKeptIllFormedReplaced) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"\x80x", "?x"},                // stray continuation byte
      {"\xE0\x80\xAF", "???"},        // overlong: the lead alone is the ill-formed part
      {"\xED\xA0\x80", "???"},        // surrogate
      {"\xF4\x90\x80\x80", "????"},   // above U+10FFFF
      {"\xF0\x9F\x98", "?"},          // truncated at the end: one "?"
      {"\xE4\xB8" "a", "?a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToAnsi(c.in), c.out);
  EXPECT_EQ(AnsiToUtf8("抱歉"), "抱歉");
}

// The whole road of a request line: decoding, then cleaning.
TEST(UrlDecodePath, ThenCleaning) {
  EXPECT_EQ(platform::SanitizeRequestPath(*UrlDecodePath("/..%5C..%5Cwin.ini")), "/win.ini");
  EXPECT_EQ(platform::SanitizeRequestPath(*UrlDecodePath("/%2e%2e/%2e%2e/etc/passwd")), "/etc/passwd");
  EXPECT_EQ(UrlDecodePath("/ok%00/../../x"), std::nullopt);  // never cleaned into "/ok"
}

}  // namespace
}  // namespace kovra
