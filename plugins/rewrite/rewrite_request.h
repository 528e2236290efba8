// The request hook's work: the first rule whose host, condition, base and pattern all match the
// request path chooses a new file to serve. Entry point: RewriteRequestPath.
#pragma once

#include <regex.h>

#include <optional>
#include <string>
#include <string_view>

#include "plugins/rewrite/rewrite_rules.h"
#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::rewrite {

// Size of each PathRecord buffer; texts stay within one byte less.
inline constexpr size_t kPathBufferSize = 2048;
// Longest path a result builds, in bytes; the rest is dropped.
inline constexpr size_t kMaxBuiltPath = 260;
// Match slots: the whole match and eight groups.
inline constexpr size_t kMatchSlots = 9;

// Tries the rules in order against the request (http_host: the Host header as sent; path_record: the
// request's live paths). The first match ends the search and rewrites path_record.file_path when the
// new path stays inside root_path; uri_path is never changed. True when file_path was rewritten.
// May run on many threads at once; the caller holds the connection's lock.
bool RewriteRequestPath(const RewriteRuleSet& rules, std::string_view http_host, PathRecord& path_record);

// True when the rule's cond lets it go on for a request that would serve file_path: an empty cond
// always; otherwise "{REQUEST_FILENAME}" stands for file_path and the path must exist, or, with "!"
// in front, must not exist.
bool ConditionHolds(std::string_view cond, std::string_view file_path);

// The result text with $0 to $8 replaced by the groups of subject that matched ($9 gives nothing),
// cut to kMaxBuiltPath bytes.
std::string BuildResultPath(std::string_view result, std::string_view subject, const regmatch_t* groups);

// The file path for a built path under root: cut at its first "?", given a leading "/", cleaned as the
// server cleans request paths, appended to root and cut to the PathRecord buffer. Empty when the
// result would not name something inside root.
std::optional<std::string> FilePathInsideRoot(std::string_view root, std::string_view built_path);

}  // namespace kovra::plugins::rewrite
