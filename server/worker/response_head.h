// Every response the server sends goes through SendResponse, which builds the head (the standard
// headers, "Server" and "Date" in front and "Connection" at the end, and the reason phrase), hands
// the head with an optional body or file to the network layer, and writes the request's access-log
// line when the layer took it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/http_server.h"
#include "server/worker/response_head_text.h"

namespace kovra {

struct ConnectionContext;

struct ResponseOptions {
  std::string_view reason;          // the reason phrase of the status unless reason_given
  bool reason_given = false;         // send reason even when it is empty
  bool suppress_connection = false;  // the caller's list has its own Connection header
  bool mark_close = false;           // close the connection when the request ends
  bool without_added_length = false; // no Content-Length unless headers hold one (a bodiless HEAD answer)
  std::span<const HeadLine> own_lines;  // header lines of the server's own text, after headers, unchecked
  // What follows the head: bytes sent with it as one send, bytes shared with their owner, or a file
  // range (its descriptor goes to the network layer, or is closed when the answer is not sent).
  net::MessageBody body;
};

// Whether the network layer took the answer: true when it accepted the head (and body or file);
// false, with no access-log line, otherwise: also when the connection has no context and when a
// file range that follows the head in the same write reads shorter than its length (nothing is
// sent then).
bool SendResponse(net::HttpServer* server, net::ConnId conn_id, int status,
                  std::vector<net::HeaderField> headers, ResponseOptions options = {});
// The same for a context the caller holds; false when the connection has closed.
bool SendResponse(ConnectionContext& context, int status, std::vector<net::HeaderField> headers,
                  ResponseOptions options = {});

// Sends the status page of status (or, for a 3xx status, a bodiless head) and ends the request.
// A HEAD request gets the same head without the body.
void SendStatusPage(int status, net::HttpServer* server, net::ConnId conn_id, bool close);

// The page a plug-in asks for with its own "<li>" items (text may be null or length 0: empty page);
// for a status whose answer carries no body (1xx, 204, 304), the head alone without a length.
// Nothing when the connection has no current request (it has ended).
void SendPluginStatusPage(int status, net::HttpServer* server, net::ConnId conn_id, const char* text,
                          int32_t length);

// Whether the current request is a HEAD request; false when the connection has none. Under the lock
// on other threads than the connection's own events.
bool IsHeadRequest(const ConnectionContext& context);

}  // namespace kovra
