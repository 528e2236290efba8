// The event-driven HTTP/1.x server layer that the request road stands on.
//
// Shape: one HttpServer per listening port. The layer accepts connections, parses requests with
// http_parser and raises events on its I/O threads through an HttpServerListener. It knows nothing
// of sites, files or plug-ins.
//
// Contract
// - Connection IDs are never 0 and never reused within one server's life.
// - All events of one connection are raised one at a time (never concurrently with each other).
//   A handler may call every function of this class, for its own or any other connection.
// - Every other public function is safe to call from any thread (plug-in threads included).
// - Sends: Send takes over what it is given (bytes, a shared body's reference, a file's descriptor),
//   keeps the order of the calls per connection and raises exactly one OnSend per completed send
//   operation: a head with a body of bytes is one operation; a head followed by a shared body or a
//   file range is two (the head, then the body); a body without a head is one. OnSend is never
//   raised from inside the call that queued the send.
// - Pipelining: after OnMessageComplete the layer parses nothing more on that connection until the
//   server calls ResumeReading (next request) or Release. The request's data is the head handed
//   with OnHeadersComplete.
// - Release: reading stops, queued sends are flushed, the write side is shut down, and the socket is
//   closed when the peer closes or after the release delay (3000 ms). OnClose follows exactly once
//   for every accepted connection (one refused by OnAccept included), after which the ID is dead and
//   every call on it returns false/0. Sends after Release are refused (false).
// - Timeouts: a connection that has not completed a request's headers within header_timeout, or that
//   sits idle between requests longer than idle_timeout, is closed (OnClose follows). The first
//   request's header time counts from the accept (TLS handshake included), later ones from their
//   first byte. A body that stops arriving, and a response the peer stops reading, count as idle.
//   A connection waiting for the server after OnMessageComplete is never timed out, but it is closed
//   when the peer closes or resets it meanwhile (what was queued is flushed first).
// - Handler results: kError from OnAccept refuses the connection; kError from OnHeadersComplete,
//   OnBody or OnParseError stops parsing; the layer then flushes what was queued and closes.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "platform/status.h"
#include "platform/unique_fd.h"
#include "server/net/request.h"

namespace kovra::net {

enum class EventResult : int { kOk = 0, kError = -1 };

// One header of a response head, sent as "name: value". Entries with an empty name are skipped.
struct HeaderField {
  std::string name;
  std::string value;
};

// length bytes of an open file from offset, sent from its descriptor. The range owns the descriptor:
// it is closed once the range has gone out, or when the send is refused or dropped with the
// connection.
struct FileRange {
  platform::UniqueFd file;
  int64_t offset = 0;
  int64_t length = 0;
};

// What a message carries after its head: bytes taken over; bytes shared with their owner, which
// must not change them while they are queued; or a range of a file.
using MessageBody = std::variant<std::string, std::shared_ptr<const std::string>, FileRange>;

// One send: an optional head, then the body (empty bytes: none). The head is written whole by the
// caller, "HTTP/1.1 ..." through the empty line (its lines and its length are the caller's); empty:
// none.
struct OutgoingMessage {
  std::string head{};
  MessageBody body{};
};

class HttpServer;

// Event handlers. Default implementations answer kOk and do nothing.
class HttpServerListener {
 public:
  virtual ~HttpServerListener() = default;
  virtual EventResult OnAccept(HttpServer&, ConnId) { return EventResult::kOk; }
  // The connection is ready for requests (after the TLS handshake on HTTPS).
  virtual EventResult OnHandShake(HttpServer&, ConnId) { return EventResult::kOk; }
  // The request's head, complete; the server may keep the reference as long as it needs the head.
  virtual EventResult OnHeadersComplete(HttpServer&, ConnId, const std::shared_ptr<const Request>& /*request*/) {
    return EventResult::kOk;
  }
  virtual EventResult OnBody(HttpServer&, ConnId, const char* /*data*/, size_t /*length*/) {
    return EventResult::kOk;
  }
  virtual EventResult OnMessageComplete(HttpServer&, ConnId) { return EventResult::kOk; }
  // Malformed input. error_code is http_parser's errno value (HPE_*). The handler may still send an
  // answer; the layer stops parsing whatever the result. Framing that the layer refuses on its own
  // comes as HPE_INVALID_PATH (a request target over 8 KiB, refused before it is parsed),
  // HPE_INVALID_HEADER_TOKEN (a header name with blanks or other non-token bytes, a folded line, a
  // second Host header), HPE_STRICT (chunk data not followed by CR LF; Transfer-Encoding from an
  // HTTP/1.0 client, "chunked" twice or no coding named) and HPE_INVALID_TRANSFER_ENCODING (a
  // transfer coding other than chunked, which the layer does not implement); HPE_UNKNOWN when taking
  // the request in failed on the server's side (an exception below a parser callback).
  virtual EventResult OnParseError(HttpServer&, ConnId, int /*error_code*/, const char* /*text*/) {
    return EventResult::kError;
  }
  // One completed send operation. data is the layer's copy of the bytes (nullptr for a shared body
  // and for file bytes); it is valid only during the call.
  virtual EventResult OnSend(HttpServer&, ConnId, const char* /*data*/, size_t /*length*/) {
    return EventResult::kOk;
  }
  virtual EventResult OnClose(HttpServer&, ConnId, int /*error_code*/) { return EventResult::kOk; }
};

// The server user's own object of every connection: allocated in one block with the connection,
// constructed (default state) before OnAccept, destroyed with the connection. size 0: none.
struct ConnectionObjectType {
  size_t size = 0;
  size_t alignment = 1;  // a power of two
  void (*construct)(void* storage) = nullptr;
  void (*destroy)(void* object) = nullptr;
};

template <typename Object>
constexpr ConnectionObjectType ConnectionObjectTypeOf() {
  return {sizeof(Object), alignof(Object), [](void* storage) { ::new (storage) Object(); },
          [](void* object) { static_cast<Object*>(object)->~Object(); }};
}

struct HttpServerOptions {
  uint32_t max_connections = 30000;
  std::chrono::milliseconds header_timeout{30000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds release_delay{3000};
  // HTTPS when not empty: the default TLS contexts, of which I/O thread i makes its connections from
  // [i % size] (the server takes a reference to each). Contexts of separate OpenSSL library contexts,
  // one per thread, keep the threads' handshakes off each other's OpenSSL locks and reference counts.
  // SNI selection is each context's own servername callback.
  std::vector<SSL_CTX*> tls_contexts{};
  // false: Start binds and listens, but connections wait in the listen queue until StartAccepting.
  bool accept_on_start = true;
  ConnectionObjectType connection_object;
};

// The I/O threads shared by every HttpServer of the process. Start once before starting servers.
// thread_count 0 means one per CPU. Later calls do nothing; HttpServer::Start starts the default
// number when no call came first.
void StartIoThreads(unsigned thread_count = 0);

// Work the server adds to every I/O thread; set before the threads start. on_start runs once on each
// thread; on_round_end each time the thread has handled a round of events and tasks, before it
// waits for more (for work gathered across a round, such as log lines).
struct IoThreadHooks {
  void (*on_start)() = nullptr;
  void (*on_round_end)() = nullptr;
};
void SetIoThreadHooks(IoThreadHooks hooks);

class HttpServer {
 public:
  HttpServer(HttpServerListener& listener, HttpServerOptions options);
  // Stops accepting, closes every connection (OnClose with ECONNABORTED) and waits for their OnClose.
  // Must not run on an I/O thread (inside a handler).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on address:port with one socket that every I/O thread accepts from, bound
  // without SO_REUSEPORT so that a port held by anyone else fails. Failed, with the reason as its
  // text (the system's text of a socket error), when the socket cannot be bound or made to listen,
  // or the server already started.
  platform::Status Start(const std::string& address, uint16_t port);
  // Begins taking connections from the listening socket (after Start with accept_on_start false).
  void StartAccepting();
  uint16_t GetListenPort() const;
  bool IsTls() const;
  uint32_t GetConnectionCount() const;

  // The connection's object (HttpServerOptions::connection_object), on any thread, from OnAccept on.
  // The reference shares ownership of the whole connection, so the object outlives the close while
  // someone still holds it, and goes with the last reference. nullptr when the server has no such
  // object, the connection is gone, or its object was detached.
  std::shared_ptr<void> GetConnectionExtra(ConnId) const;
  // From now on GetConnectionExtra answers nullptr for the connection; references already given out
  // stay valid. The layer detaches the object itself after OnClose.
  bool DetachConnectionExtra(ConnId);

  // --- sending -------------------------------------------------------------------------------------
  // Queues the message. False, with nothing sent, when the connection is gone or released, when a
  // shared body is null, and when a file range has no descriptor, a negative offset or length, or
  // reaches beyond the end of the file at the call (a file truncated later, while it is being sent,
  // ends the connection). A file range of up to 64 KiB behind a head is read at the call, so head
  // and body leave in one write; longer ones, and ranges without a head, are read and written in
  // pieces through the I/O thread's buffer. OnSend carries no data for a shared body or file bytes.
  bool Send(ConnId, OutgoingMessage message);

  // Bytes of heads and byte bodies queued and not yet written to the socket (file ranges sent from
  // their descriptor do not count); 0 for a gone connection. A sender that produces without bound (a
  // program's output) queues bytes while these stay below its bound, and file ranges past it, so a
  // client that reads slowly holds little memory and never holds up the producer.
  uint64_t GetUnsentBytes(ConnId) const;

  // --- connection control ----------------------------------------------------------------------------
  // Lets the layer parse the next (possibly pipelined) request. Does nothing unless the connection
  // waits after OnMessageComplete.
  bool ResumeReading(ConnId);
  bool Release(ConnId);

  // --- the connection ------------------------------------------------------------------------------
  bool GetRemoteAddress(ConnId, std::string& address, uint16_t& port) const;
  bool GetLocalAddress(ConnId, std::string& address, uint16_t& port) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::net
