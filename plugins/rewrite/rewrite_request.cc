/*
 * Rewrites a request's file path by the first matching rule. RewriteRequestPath reads the URI from
 * the path record and tries usable rules in order. A rule matches when its host equals the
 * request's, its condition holds for the current file path, the URI starts with its base, and its
 * compiled expression matches. The expression runs under the set's mutex. The first match's result
 * template takes $0 to $9 from the groups, loses any query, is sanitized and joined to the
 * document root. Only a result inside the root overwrites the record's file path buffer.
 */
#include "plugins/rewrite/rewrite_request.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "platform/text_rules.h"
#include "platform/url_path.h"

namespace kovra::plugins::rewrite {
namespace {

constexpr std::string_view kRequestFileName = "{REQUEST_FILENAME}";

std::string_view BufferText(const char* buffer) {
  // A null buffer reads as empty; strnlen stops at kPathBufferSize - 1 bytes even without a
  // terminator.
  return buffer == nullptr ? std::string_view() : std::string_view(buffer, strnlen(buffer, kPathBufferSize - 1));
}

bool PathExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool RuleMatches(const RewriteRuleSet& rules, const RewriteRule& rule, std::string_view http_host,
                 std::string_view file_path, const std::string& subject, regmatch_t* groups) {
  if (rule.host != http_host) return false;
  if (!rule.cond.empty() && !ConditionHolds(rule.cond, file_path)) return false;
  // Prefix test: a subject shorter than base fails.
  if (subject.compare(0, rule.base.size(), rule.base) != 0) return false;
  // One mutex serializes every regexec on this set and is held only for the match.
  std::lock_guard<std::mutex> guard(rules.match_lock);
  return regexec(&rule.compiled, subject.c_str(), kMatchSlots, groups, 0) == 0;
}

}  // namespace

bool ConditionHolds(std::string_view cond, std::string_view file_path) {
  if (cond.empty()) return true;
  // A leading "!" inverts the test: "!{REQUEST_FILENAME}" holds when the current file does not
  // exist.
  const bool negated = cond.front() == '!';
  std::string path(negated ? cond.substr(1) : cond);
  platform::ReplaceAll(path, kRequestFileName, file_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return PathExists(path) != negated;
}

std::string BuildResultPath(std::string_view result, std::string_view subject, const regmatch_t* groups) {
  std::string built;
  for (size_t i = 0; i < result.size(); ++i) {
    // With result "/p/$1.html" and group 1 matching "abc", built becomes "/p/abc.html"; "$"
    // without a digit is copied as is, and an unmatched group adds nothing.
    if (result[i] == '$' && i + 1 < result.size() && result[i + 1] >= '0' && result[i + 1] <= '9') {
      const size_t group = static_cast<size_t>(result[i + 1] - '0');
      if (group < kMatchSlots && groups[group].rm_so >= 0 && groups[group].rm_eo >= groups[group].rm_so) {
        built.append(subject.substr(static_cast<size_t>(groups[group].rm_so),
                                    static_cast<size_t>(groups[group].rm_eo - groups[group].rm_so)));
      }
      ++i;
    } else {
      built.push_back(result[i]);
    }
    // Growth stops once the cap is reached; the cut below trims any overshoot from the last group.
    if (built.size() >= kMaxBuiltPath) break;
  }
  return platform::CutUtf8Text(built, kMaxBuiltPath);
}

std::optional<std::string> FilePathInsideRoot(std::string_view root, std::string_view built_path) {
  if (root.empty()) return std::nullopt;
  std::string path(built_path.substr(0, built_path.find('?')));
  path = platform::SanitizeRequestPath("/" + path);
  std::string file_path(root);
  // When the root ends in "/", the path's first character is dropped to avoid a doubled slash.
  file_path.append(root.back() == '/' ? path.substr(1) : path);
  file_path = platform::CutUtf8Text(file_path, kPathBufferSize - 1);
  // A result that leaves the root yields nullopt and the request keeps its path.
  if (!platform::IsInsideDocumentRoot(root, file_path)) return std::nullopt;
  return file_path;
}

bool RewriteRequestPath(const RewriteRuleSet& rules, std::string_view http_host, PathRecord& path_record) {
  if (path_record.root_path == nullptr || path_record.file_path == nullptr || path_record.uri_path == nullptr) {
    return false;
  }
  const std::string subject(BufferText(path_record.uri_path));
  // Requests without a path (such as "*") are left alone.
  if (subject.empty() || subject.front() != '/') return false;
  const std::string_view file_path = BufferText(path_record.file_path);
  for (const auto& rule : rules.rules) {
    if (!rule->usable) continue;
    regmatch_t groups[kMatchSlots];
    if (!RuleMatches(rules, *rule, http_host, file_path, subject, groups)) continue;
    std::optional<std::string> new_path =
        FilePathInsideRoot(BufferText(path_record.root_path), BuildResultPath(rule->result, subject, groups));
    // A refused result ends the search; later rules are not tried.
    if (!new_path) return false;
    // The new path was cut to kPathBufferSize - 1 bytes, so with its terminator it takes at most
    // kPathBufferSize bytes.
    std::memcpy(path_record.file_path, new_path->c_str(), new_path->size() + 1);
    return true;
  }
  return false;
}

}  // namespace kovra::plugins::rewrite
