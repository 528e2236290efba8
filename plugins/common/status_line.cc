/*
 * Completes a program's "Status" header that carries only a code, adding the reason phrase from
 * the server's table, and supplies a 302 Status line for a head that has a Location but no Status.
 * ImpliedRedirectStatusLine scans the head line by line and builds its answer through
 * CompleteStatusLine, so both answers take their phrase from the same table.
 */
#include "plugins/common/status_line.h"

#include "platform/reason_phrase.h"
#include "platform/text_rules.h"

namespace kovra::plugins {

std::string CompleteStatusLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !platform::EqualsIgnoreAsciiCase(line.substr(0, colon), "Status")) return {};
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // A blank after the leading ones means a reason phrase follows, even an empty one, so the line
  // goes on unchanged.
  if (value.find(' ') != std::string_view::npos) return {};
  size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
  const std::string_view code = value.substr(0, digits);
  // "007" passes this test and keeps its written form, with status 7 used for the phrase.
  if (code.find_first_not_of('0') == std::string_view::npos) return {};  // no code, or 0: not given
  // A code out of range stays as it is; the host answers it as it answers one with a reason.
  int status = 0;
  for (char c : code) {
    status = status * 10 + (c - '0');
    // The cap keeps a long digit run from overflowing int; past it the phrase is looked up for a
    // number no table holds.
    if (status > 100000) break;
  }
  return "Status: " + std::string(code) + " " + platform::ReasonPhrase(status);
}

std::string ImpliedRedirectStatusLine(std::string_view head) {
  bool location = false;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    // Lines end with LF; a CR before it is dropped, so CRLF heads read the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    // Any Status line ends the scan at once, even one after a Location line, so the program's own
    // status always wins.
    if (platform::EqualsIgnoreAsciiCase(name, "Status")) return {};
    if (platform::EqualsIgnoreAsciiCase(name, "Location")) {
      // A Location that holds only blanks or tabs does not count; the scan goes on because a later
      // Status line still cancels the redirect.
      location = location || !platform::TrimBlanksAndTabs(line.substr(colon + 1)).empty();
    }
  }
  return location ? CompleteStatusLine("Status: 302") : std::string();
}

}  // namespace kovra::plugins
