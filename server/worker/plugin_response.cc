#include "server/worker/plugin_response.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "platform/response_body.h"
#include "platform/text_rules.h"
#include "server/worker/connection_context.h"
#include "server/worker/response_head.h"

namespace kovra {
namespace {

bool IsTokenCharacter(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header line reaches the client only with a token for its name and a value without line breaks
// or NUL, so a plug-in's output can never split the head.
bool IsSafeHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenCharacter(c)) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view SkipLeadingBlanks(std::string_view value) {
  for (;;) {
    if (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    } else if (value.substr(0, 3) == "\xE3\x80\x80") {  // the ideographic blank
      value.remove_prefix(3);
    } else {
      return value;
    }
  }
}

int ReadStatusDigits(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > 100000) break;
  }
  return static_cast<int>(value);
}

}  // namespace

bool ParsePluginHead(const char* data, size_t length, PluginResponseHead& head) {
  std::string_view block(data, length);
  if (block.empty()) return false;
  std::string_view piece = block.substr(0, block.find("\r\n\r\n"));
  int status = 0;
  std::string_view reason;  // in the block, copied once it is known to be sent
  head.headers.reserve(8);  // a back end's usual head, without regrowing
  platform::ForEachCrLfLine(piece, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = SkipLeadingBlanks(line.substr(colon + 1));
    if (platform::EqualsIgnoreAsciiCase(name, "status")) {
      size_t blank = value.find(' ');
      if (blank == std::string_view::npos) return;
      status = ReadStatusDigits(value.substr(0, blank));
      reason = value.substr(blank + 1);
      return;
    }
    if (!IsSafeHeader(name, value)) return;
    // Each name is told apart here, once, rather than by a scan of the list per name afterwards.
    if (platform::EqualsIgnoreAsciiCase(name, "connection")) {
      head.has_connection_header = true;
      if (platform::EqualsIgnoreAsciiCase(value, "close")) head.close_requested = true;
    } else if (platform::EqualsIgnoreAsciiCase(name, "transfer-encoding")) {
      head.has_transfer_encoding = true;
    } else if (platform::EqualsIgnoreAsciiCase(name, "content-length")) {
      head.has_content_length = true;
    }
    head.headers.push_back(net::HeaderField{std::string(name), std::string(value)});
  });
  // Both lengths would let the client and a proxy in between frame the body differently; the
  // transfer coding wins, as for requests.
  if (head.has_transfer_encoding && head.has_content_length) {
    std::erase_if(head.headers, [](const net::HeaderField& header) {
      return platform::EqualsIgnoreAsciiCase(header.name, "content-length");
    });
    head.has_content_length = false;
  }
  if (status == 0) {
    head.status = 200;
    head.reason = "OK";
  } else if (status < 200 || status > 999) {
    // No status line can carry it, or an interim status would be taken for the final answer and
    // the program's real answer for the next one.
    head.status = 502;
    head.reason = "Bad Gateway";
  } else {
    head.status = status;
    head.reason = reason.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos ? reason : "";
  }
  return true;
}

int ParsePluginResponse(ConnectionContext& context, const char* data, size_t length) {
  PluginResponseHead head;
  if (!ParsePluginHead(data, length, head)) return 0;
  ResponseOptions options;
  const bool bodiless_status = platform::IsBodilessStatus(head.status);
  bool carries_body;
  {
    // The request data may be released meanwhile by an end of the request on another thread.
    std::lock_guard<platform::SmallRecursiveMutex> guard(context.lock);
    carries_body = platform::AnswerCarriesBody(head.status, IsHeadRequest(context));
    // What the plug-in writes after this head (a back end's body, chunk framing) is dropped.
    if (!carries_body && context.request) context.request->drop_body_writes = true;
  }
  if (!carries_body) {
    // No body follows, so no framing of one. A HEAD answer keeps the length the plug-in declared
    // (that of the body a GET would get) or names none (not the server's "0"); a 204 or 304 answer
    // names none, as the plug-in's one counts body bytes that never go out.
    std::erase_if(head.headers, [bodiless_status](const net::HeaderField& header) {
      return platform::EqualsIgnoreAsciiCase(header.name, "transfer-encoding") ||
             (bodiless_status && platform::EqualsIgnoreAsciiCase(header.name, "content-length"));
    });
    options.without_added_length = bodiless_status || !head.has_content_length;
  } else if (head.close_requested && !head.has_content_length && !head.has_transfer_encoding) {
    // The body ends when the connection closes (a client that cannot take chunks); the server's
    // length of 0 would cut it off.
    options.without_added_length = true;
  }
  options.reason = head.reason;
  options.reason_given = true;
  options.suppress_connection = head.has_connection_header;
  options.mark_close = head.close_requested;
  return SendResponse(context, head.status, std::move(head.headers), std::move(options));
}

}  // namespace kovra
