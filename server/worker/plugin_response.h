// A plug-in's response head (support code 4): CGI-style header lines with an optional Status line,
// turned into a status, a reason and a header list and sent through SendResponse. A status
// outside 200-999 becomes 502; Content-Length and Transfer-Encoding never go out together; a HEAD
// answer carries the plug-in's own Content-Length or none, and no Transfer-Encoding; a 204 or 304
// answer carries neither; after a head of an answer without a body the plug-in's writes are dropped
// until the request ends; a head that asks to close the connection and frames nothing gets no length
// (its body ends with the connection).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/net/http_server.h"

namespace kovra {

struct ConnectionContext;

struct PluginResponseHead {
  int status = 200;
  std::string reason = "OK";
  std::vector<net::HeaderField> headers;
  bool has_content_length = false;     // after a Content-Length beside Transfer-Encoding is dropped
  bool has_transfer_encoding = false;
  bool has_connection_header = false;
  bool close_requested = false;
};

// Parses the head block; false when the block holds nothing to parse.
bool ParsePluginHead(const char* data, size_t length, PluginResponseHead& head);

// Parses and sends; non-zero when the head went out.
int ParsePluginResponse(ConnectionContext& context, const char* data, size_t length);

}  // namespace kovra
