#include "server/worker/response_head_text.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "server/config/process_globals.h"
#include "server/net/header_text.h"

namespace kovra {
namespace {

bool IsLineText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsLengthHeader(std::string_view name) {
  return (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) ||
         (name.size() == 17 && strncasecmp(name.data(), "Transfer-Encoding", 17) == 0);
}

}  // namespace

std::string WriteResponseHead(const ResponseHeadFrame& frame, const std::vector<net::HeaderField>& headers,
                              std::span<const HeadLine> own_lines, size_t extra_capacity) {
  constexpr std::string_view kServer = kIdentityText;
  size_t bound = 32 + frame.reason.size() + 10 + kServer.size() + 8 + frame.date.size() + 14 +
                 frame.connection.size() + 40;
  for (const net::HeaderField& header : headers) bound += header.name.size() + header.value.size() + 4;
  for (const HeadLine& line : own_lines) bound += line.name.size() + line.value.size() + 4;
  std::string head;
  head.reserve(bound + extra_capacity);
  head.resize(bound);
  char* at = head.data();
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  auto is_safe = [&frame](std::string_view text) {
    return frame.strict_text ? IsLineText(text) : net::IsSafeHeaderText(text);
  };
  put("HTTP/1.1 ");
  const int status = frame.strict_text || frame.status >= 0 ? frame.status : 0;
  at = std::to_chars(at, at + 16, status).ptr;
  *at++ = ' ';
  if (is_safe(frame.reason)) put(frame.reason);
  put("\r\nServer: ");
  put(kServer);
  put("\r\nDate: ");
  put(frame.date);
  put("\r\n");
  bool length_given = false;
  auto put_line = [&](std::string_view name, std::string_view value) {
    if (IsLengthHeader(name)) length_given = true;
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  };
  for (const net::HeaderField& header : headers) {
    if (header.name.empty() || !is_safe(header.name) || !is_safe(header.value)) continue;
    put_line(header.name, header.value);
  }
  for (const HeadLine& line : own_lines) put_line(line.name, line.value);
  if (!frame.connection.empty()) {
    put("Connection: ");
    put(frame.connection);
    put("\r\n");
  }
  if (frame.add_length && !length_given) {
    put("Content-Length: ");
    at = std::to_chars(at, at + 24, frame.content_length).ptr;
    put("\r\n");
  }
  put("\r\n");
  head.resize(static_cast<size_t>(at - head.data()));
  return head;
}

}  // namespace kovra
