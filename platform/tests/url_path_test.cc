#include "platform/url_path.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text_rules.h"

namespace kovra::platform {
namespace {

TEST(PercentDecode, DecodesPercentEscapes) {
  const struct {
    std::string raw, decoded;
  } cases[] = {
      {"", ""},
      {"/a b%20c.txt", "/a b c.txt"},
      {"%41%4a%4A", "AJJ"},
      {"%", "%"},
      {"%zz%2", "%zz%2"},  // "%" without two hex digits stays
      {"100%", "100%"},
      {"%00x", std::string("\0x", 2)},  // a zero byte is kept: cutting there is the caller's rule
      {"%e4%b8%ad", "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.raw), c.decoded) << c.raw;
}

TEST(PercentDecode, PlusStaysAPlusSign) {
  EXPECT_EQ(PercentDecode("/c++.txt"), "/c++.txt");
  EXPECT_EQ(PercentDecode("/a+b%20c%2B"), "/a+b c+");
  EXPECT_EQ(PercentDecode("%zz%2"), "%zz%2");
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

// The rule spelled out step by step, as the header states it: every path over a small alphabet
// cleans to the same text, whichever way the function takes.
TEST(SanitizeRequestPath, EqualsTheRuleStepByStep) {
  auto by_the_rule = [](std::string path) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    while (ReplaceAll(path, "//", "/") > 0) {
    }
    while (ReplaceAll(path, "../", "") > 0) {
    }
    while (ReplaceAll(path, "./", "") > 0) {
    }
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) path.resize(path.size() - 2);
    return path;
  };
  const std::string alphabet = "/.\\a";
  for (size_t length = 0; length <= 7; ++length) {
    size_t combinations = 1;
    for (size_t i = 0; i < length; ++i) combinations *= alphabet.size();
    for (size_t n = 0; n < combinations; ++n) {
      std::string path;
      for (size_t i = 0, rest = n; i < length; ++i, rest /= alphabet.size()) path += alphabet[rest % alphabet.size()];
      ASSERT_EQ(SanitizeRequestPath(path), by_the_rule(path)) << path;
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
}  // namespace kovra::platform
