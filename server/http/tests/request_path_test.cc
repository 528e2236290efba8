#include "server/http/request_path.h"

#include <gtest/gtest.h>

#include <string>

#include "server/http/ansi_text.h"

namespace kovra {
namespace {

TEST(UrlDecodePath, DecodingTable) {
  const struct {
    std::string raw, decoded;
  } cases[] = {
      {"", ""},
      {"/docs/a+b%20c.txt", "/docs/a b c.txt"},
      {"/%41%62%7e", "/Ab~"},
      {"/%2e%2E/%5C", "/../\\"},
      {"/a%00b", "/a"},            // the text ends at a decoded zero byte
      {"/a%zzb%4", "/a%zzb%4"},    // "%" without two hex digits stays
      {"/%", "/%"},
      {"/%E4%B8%AD.html", "/中.html"},
      {"/%E4%B8.html", "/?.html"},  // a truncated UTF-8 sequence becomes "?"
      {"/%FF%C0%AF", "/???"},       // invalid lead bytes, overlong "/"
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecodePath(c.raw), c.decoded) << c.raw;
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

TEST(SanitizeRequestPath, CleaningTable) {
  const struct {
    std::string raw, clean;
  } cases[] = {
      {"/a//b", "/a/b"},
      {"/a////b///", "/a/b/"},
      {"/a/../b", "/a/b"},
      {"/a/b/../c", "/a/b/c"},  // removed, not resolved against the parent
      {"/./x", "/x"},
      {"/..\\..\\win.ini", "/win.ini"},
      {"/..", "/"},
      {"/a/..", "/a/"},
      {"....//", ".."},  // not rooted: PathCouldEscapeRoot refuses it
      {"/.../", "/."},
      {"/..../x", "/..x"},
      {"/a\\b", "/a/b"},
      {"/a/.", "/a/."},
      {"/.hidden/x..y", "/.hidden/x..y"},
      {"/中文/../名字.txt", "/中文/名字.txt"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string clean = SanitizeRequestPath(c.raw);
    EXPECT_EQ(clean, c.clean) << c.raw;
  }
  // The whole road of a request line: decoding, then cleaning.
  EXPECT_EQ(SanitizeRequestPath(UrlDecodePath("/..%5C..%5Cwin.ini")), "/win.ini");
  EXPECT_EQ(SanitizeRequestPath(UrlDecodePath("/%2e%2e/%2e%2e/etc/passwd")), "/etc/passwd");
  EXPECT_EQ(SanitizeRequestPath(UrlDecodePath("/ok%00/../../x")), "/ok");
}

TEST(PathCouldEscapeRoot, VerdictTable) {
  const struct {
    std::string path;
    bool escapes;
  } cases[] = {
      {"", false},       {"/", false},         {"/a/b", false},     {"/a..b/c", false}, {"/...", false},
      {"/a/.", false},   {"/中/文", false},    {"/..", true},       {"/a/../b", true},  {"/a/..", true},
      {"..", true},      {"a/b", true},        {"../x", true},      {".", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathCouldEscapeRoot(c.path), c.escapes) << c.path;
}

// Every path over a small alphabet that starts with "/" must come out of the cleaning with no way
// out of the root: the rules leave no ".." segment behind, whatever their order of removal.
TEST(SanitizeRequestPath, NoCleanedPathCanEscape) {
  const std::string alphabet = "/.\\a";
  for (size_t length = 0; length <= 8; ++length) {
    size_t combinations = 1;
    for (size_t i = 0; i < length; ++i) combinations *= alphabet.size();
    for (size_t n = 0; n < combinations; ++n) {
      std::string path = "/";
      for (size_t i = 0, rest = n; i < length; ++i, rest /= alphabet.size()) path += alphabet[rest % alphabet.size()];
      const std::string clean = SanitizeRequestPath(path);
      ASSERT_FALSE(PathCouldEscapeRoot(clean)) << path << " -> " << clean;
    }
  }
}

TEST(IsInsideDocumentRoot, VerdictTable) {
  const struct {
    std::string root, path;
    bool inside;
  } cases[] = {
      {"/srv/www", "/srv/www", true},
      {"/srv/www", "/srv/www/a/b.html", true},
      {"/srv/www/", "/srv/www/a", true},
      {"/srv/www", "/srv/www2/secret", false},
      {"/srv/www", "/srv/www/../etc/passwd", false},
      {"/srv/www", "/srv/www/a/..", false},
      {"/srv/www", "/etc/passwd", false},
      {"/srv/www", "/srv/ww", false},
      {"/srv/www", "/srv/www/a..b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInsideDocumentRoot(c.root, c.path), c.inside) << c.root << " " << c.path;
}

}  // namespace
}  // namespace kovra
