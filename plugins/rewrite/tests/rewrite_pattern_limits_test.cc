// Patterns are judged before regcomp sees them: stacked and deeply nested repetitions, large counts
// and long texts are refused; the patterns rules are written with pass.
#include <string>

#include <gtest/gtest.h>

#include "plugins/rewrite/rewrite_pattern_limits.h"

namespace kovra::plugins::rewrite {
namespace {

TEST(PatternRefusalTest, KeepsOrdinaryPatterns) {
  for (const char* pattern :
       {"^/blog/([0-9]+)\\.html$", "^/(([a-z]+)/)*page$", "([a-z]{1,63}\\.){1,10}", "[0-9]{1,255}",
        "^/a[]+*]b$", "^/[[:alpha:]]+x", "\\++\\*", "a{", "x{,3}", "^*", "(a|b)+c?d*", "[", "(("}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(PatternRefusal(pattern), std::nullopt);
  }
}

TEST(PatternRefusalTest, RefusesWhatWouldExhaustRegcomp) {
  struct Case {
    std::string pattern;
    const char* reason;
  };
  const Case cases[] = {
      {"." + std::string(28, '+'), "stacked repetition operators"},
      {"a+*", "stacked repetition operators"},
      {"a*?", "stacked repetition operators"},
      {"(ab){2}{3}", "stacked repetition operators"},
      {"((((((a+)+)+)+)+)+)", "repetitions nested too deeply"},
      {"(a{1,200}){1,200}", "repetitions expand too far"},
      {"x{30000}", "repetitions expand too far"},
      {"/" + std::string(1024, 'a'), "pattern longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(PatternRefusal(c.pattern), std::optional<std::string>(c.reason));
  }
}

}  // namespace
}  // namespace kovra::plugins::rewrite
