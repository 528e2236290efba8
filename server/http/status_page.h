// Status pages and reason phrases: the server's own answer pages and the phrase of every status
// line it sends. Entry points: ReasonPhrase, StatusExplanation, BuildStatusPage,
// BuildPluginStatusPage. All results are UTF-8; nothing here sends.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// The phrase of a status line; "Unknown" for a code without its own phrase. Never null. The table
// is the platform layer's, which the plug-ins share.
const char* ReasonPhrase(int status);

// The "<li>" items that explain a status on its page (two items joined by CR LF, or the default
// single item). Never null.
const char* StatusExplanation(int status);

// The status page of a status: the page template with "%e" (code, " - ", phrase), then "%c" (the
// explanation), then "%s" (the server's display name) replaced.
std::string BuildStatusPage(int status);

// The page a plug-in asks for with its own explanation: the first `length` bytes of `text` (cut at
// a zero byte) replace "%c" first, then "%e" and "%s" are replaced, so placeholders inside the
// plug-in's text are filled too. An empty page when text is null or length is 0.
std::string BuildPluginStatusPage(int status, const char* text, uint32_t length);

}  // namespace kovra
