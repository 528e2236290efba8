// The head of an answer written in one pass into storage sized once: the status line, "Server",
// "Date", the caller's headers in order, "Connection", "Content-Length" and the empty line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/http_server.h"

namespace kovra {

// A header line of the server's own text (a literal name, a value it formed): written unchecked.
struct HeadLine {
  std::string_view name;
  std::string_view value;
};

struct ResponseHeadFrame {
  int status = 200;
  std::string_view reason;      // left out when it holds a line break
  std::string_view date;        // the "Date" value
  std::string_view connection;  // the "Connection" value; none when empty
  // Content-Length with this value unless the caller's headers carry "Content-Length" or
  // "Transfer-Encoding" (any case): a head never gets a second, conflicting length.
  bool add_length = true;
  uint64_t content_length = 0;
  // The form of a head sent without a length: NUL refused in the text as well, the status as given.
  bool strict_text = false;
};

// headers come from plug-ins or from outside: one whose name or value holds CR or LF is left out.
// own_lines follow them as they are. extra_capacity reserves room for a body the caller appends.
std::string WriteResponseHead(const ResponseHeadFrame& frame, const std::vector<net::HeaderField>& headers,
                              std::span<const HeadLine> own_lines = {}, size_t extra_capacity = 0);

}  // namespace kovra
