// The head of one request, as the network layer hands it to the server once its headers are
// complete: parsed once, shared (never copied) by everyone who reads it, and tied to the connection
// it came on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::net {

using ConnId = uint64_t;

class HttpServer;

// Protocol versions as the head carries them: major | minor << 8.
inline constexpr uint16_t kHttp10 = 0x0001;
inline constexpr uint16_t kHttp11 = 0x0101;

// Complete after its headers and immutable once handed out, so readers on any thread share it
// without a lock.
struct Request {
  uint16_t version = 0;  // kHttp10, kHttp11, or another major | minor << 8
  bool keep_alive = false;  // http_parser's keep-alive verdict
  std::string method;
  std::string url;    // the request target as received
  std::string path;   // its path, as received (not decoded)
  std::string query;  // its query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order, names as sent
  int64_t content_length = -1;  // -1 when the request has none
  // host[:port] of an absolute-form target ("http://host:port/path"); empty for the origin form.
  std::string target_host;
  // The connection the request came on.
  HttpServer* server = nullptr;
  ConnId conn_id = 0;

  // The first header of that name, compared without regard to ASCII case; nullptr when absent.
  const std::string* FindHeader(std::string_view name) const;
  // The host[:port] of an absolute-form target, else the Host header; empty when neither.
  std::string_view Host() const;
};

}  // namespace kovra::net
