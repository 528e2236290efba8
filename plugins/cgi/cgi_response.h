// The CGI program's response head: where it ends in the output, and how the response is framed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::plugins::cgi {

// The head is output[0, head_size) without the line end of its last line; the body starts at
// body_start. The head ends at the first empty line; a line ends with LF, a CR before it is dropped,
// so both CR LF CR LF and LF LF end a head.
struct HeadEnd {
  size_t head_size;
  size_t body_start;
};
std::optional<HeadEnd> FindHeadEnd(std::string_view output);

// What the request tells about the client.
struct ClientFacts {
  bool head_request = false;  // HEAD: the response carries no body
  bool http10 = false;        // an HTTP/1.0 client cannot take chunked framing
};

enum class BodyFraming {
  kChunked,     // each piece a chunk, "0\r\n\r\n" at the end
  kCounted,     // the program's Content-Length: at most that many bytes; a short body drops the connection
  kAsWritten,   // the program frames its bytes itself (its own Transfer-Encoding), or sends no body
  kHeld,        // HTTP/1.0 without a length: the body is held and goes out behind a Content-Length the
                // runner puts in front of the head; a body too large to hold goes out as written, without
                // a length (the head says "Connection: close"); the connection closes after it
};

struct ResponsePlan {
  bool valid = false;  // false: the head cannot be answered (an unreadable or contradictory length, a 1xx status)
  std::string head;    // for support code 4: lines joined by CR LF, no blank line
  BodyFraming framing = BodyFraming::kChunked;
  uint64_t content_length = 0;  // kCounted only
  bool send_body = true;        // false for HEAD requests and statuses without a body (AnswerCarriesBody)
};

// The head as the host takes it (CR LF line ends; a blank after the first ":", as programs that write
// "Name:value" expect; a Status line with a code alone completed with its reason phrase), with the
// framing header the runner adds when the program gave no length.
ResponsePlan PlanResponse(std::string_view program_head, const ClientFacts& client);

}  // namespace kovra::plugins::cgi
