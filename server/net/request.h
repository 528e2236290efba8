// The head of one request, as the network layer hands it to the server once its headers are
// complete: parsed once, shared (never copied) by everyone who reads it, and tied to the connection
// it came on.
#pragma once

#include <array>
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

// The headers the server reads by name, each found once while the head is parsed.
enum class KnownHeader : uint8_t {
  kHost,
  kContentLength,
  kContentType,
  kTransferEncoding,
  kIfModifiedSince,
  kIfNoneMatch,
  kIfRange,
  kRange,
  kAcceptEncoding,
  kCookie,
  kConnection,
  kExpect,
};
inline constexpr size_t kKnownHeaderCount = 12;
inline constexpr uint32_t kHeaderAbsent = UINT32_MAX;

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

  // Where the first header of each well-known name sits in headers; kHeaderAbsent when none came.
  std::array<uint32_t, kKnownHeaderCount> known_headers = KnownHeadersAbsent();

  // The first header of that name, compared without regard to ASCII case; nullptr when absent.
  // A well-known header is found through Find without a scan.
  const std::string* FindHeader(std::string_view name) const;
  // The first header of a well-known name (any letter case); nullptr when absent.
  const std::string* Find(KnownHeader header) const {
    const uint32_t index = known_headers[static_cast<size_t>(header)];
    return index == kHeaderAbsent ? nullptr : &headers[index].second;
  }
  // Notes headers[index] in known_headers when its name is well known and came first; the parser
  // calls it once per header, when the header's name is complete.
  void NoteKnownHeader(size_t index);
  static constexpr std::array<uint32_t, kKnownHeaderCount> KnownHeadersAbsent() {
    std::array<uint32_t, kKnownHeaderCount> absent{};
    absent.fill(kHeaderAbsent);
    return absent;
  }
  // The host[:port] of an absolute-form target, else the Host header; empty when neither.
  std::string_view Host() const;
};

}  // namespace kovra::net
