/*
 * Builds an HTTP/1.1 response head as one string, reserving its size once from the parts' lengths
 * plus room for a body. Caller headers that fail the text check are skipped, own lines are written
 * unchecked, and Content-Length is added only when no written line already gives a length.
 */
#include "server/worker/response_head_text.h"

#include "server/config/process_globals.h"
#include "server/net/header_text.h"

namespace kovra {
namespace {

bool IsLineText(std::string_view text) {
  // The length 3 keeps the NUL in the set; a plain literal would stop before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string WriteResponseHead(const ResponseHeadFrame& frame, const std::vector<net::HeaderField>& headers,
                              std::span<const HeadLine> own_lines, size_t extra_capacity) {
  constexpr std::string_view kServer = kIdentityText;
  size_t bound = 32 + frame.reason.size() + 10 + kServer.size() + 8 + frame.date.size() + 14 +
                 frame.connection.size() + 40;
  for (const net::HeaderField& header : headers) bound += header.name.size() + header.value.size() + 4;
  for (const HeadLine& line : own_lines) bound += line.name.size() + line.value.size() + 4;
  net::HeadCursor head(bound, extra_capacity);
  auto is_safe = [&frame](std::string_view text) {
    return frame.strict_text ? IsLineText(text) : net::IsSafeHeaderText(text);
  };
  head.Put("HTTP/1.1 ");
  // Outside strict mode a negative status becomes 0; for example, -5 gives "HTTP/1.1 0 ".
  head.PutNumber(frame.strict_text || frame.status >= 0 ? frame.status : 0);
  head.Put(' ');
  // A rejected reason is dropped, so the status line ends in the space.
  if (is_safe(frame.reason)) head.Put(frame.reason);
  head.Put("\r\nServer: ");
  head.Put(kServer);
  head.Put("\r\nDate: ");
  head.Put(frame.date);
  head.Put("\r\n");
  bool length_given = false;
  auto put_line = [&](std::string_view name, std::string_view value) {
    // Own lines count too, so any length line written suppresses the Content-Length added below.
    if (net::IsLengthHeader(name)) length_given = true;
    head.PutLine(name, value);
  };
  for (const net::HeaderField& header : headers) {
    // A skipped header cannot set length_given.
    if (header.name.empty() || !is_safe(header.name) || !is_safe(header.value)) continue;
    put_line(header.name, header.value);
  }
  for (const HeadLine& line : own_lines) put_line(line.name, line.value);
  if (!frame.connection.empty()) head.PutLine("Connection", frame.connection);
  if (frame.add_length && !length_given) {
    head.Put("Content-Length: ");
    head.PutNumber(frame.content_length);
    head.Put("\r\n");
  }
  // The caller appends the body after this blank line, into the extra capacity.
  head.Put("\r\n");
  return head.Take();
}

}  // namespace kovra
