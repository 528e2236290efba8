// The URL rewriter's rules: read once from Plugins/Kovra_Rewrite.xml when the worker starts, then
// read-only for the worker's life. Entry point: LoadRewriteRules.
#pragma once

#include <regex.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace kovra::plugins::rewrite {

// Longest texts a rule keeps, in bytes; longer values are cut (never inside a UTF-8 character).
inline constexpr size_t kMaxHostText = 127;
inline constexpr size_t kMaxBaseText = 63;
inline constexpr size_t kMaxResultText = 127;
inline constexpr size_t kMaxCondText = 261;

// One rule element with what it inherits from its http_host and rewrite elements.
struct RewriteRule {
  std::string host;    // name of the enclosing http_host, compared exactly with the Host header
  std::string base;    // base of the enclosing rewrite: a plain prefix of the request path
  std::string result;  // the new path, with $0 to $8 standing for the pattern's groups
  std::string cond;    // optional existence test of a path, "!" in front negates it
  regex_t compiled{};  // valid only when usable
  bool usable = false; // false when the pattern did not compile or the rule lacks pattern or result
};

// The rules in document order. Matching through compiled patterns is serialised by match_lock.
class RewriteRuleSet {
 public:
  RewriteRuleSet() = default;
  RewriteRuleSet(const RewriteRuleSet&) = delete;
  RewriteRuleSet& operator=(const RewriteRuleSet&) = delete;
  ~RewriteRuleSet();

  std::vector<std::unique_ptr<RewriteRule>> rules;
  mutable std::mutex match_lock;
};

// Reads the rules file at path. The file's encoding is detected from its byte-order mark or XML
// declaration; every text is kept in UTF-8. Rules are appended to rules in document order across
// every http_host and rewrite element; a document whose root is not Kovra_Rewrite loads no rules.
// Gives one message per rule that cannot be used, each ending in "\n"; failed when the file cannot
// be read or is not well-formed XML, with the XML reader's message as what() (no error number).
// Runs on one thread at a time (the worker's main thread).
platform::StatusOr<std::vector<std::string>> LoadRewriteRules(const std::string& path, RewriteRuleSet& rules);

}  // namespace kovra::plugins::rewrite
