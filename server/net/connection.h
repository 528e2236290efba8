// One accepted client connection: its socket (and TLS session), the request parser, the send queue
// and the timeout stamps.
//
// Files. The class is implemented in three files, one concern each: connection_parsing.cc (the
// request head check, the parser callbacks, the request's fields), connection_transport.cc (plain
// and TLS reads and writes, sendfile, the send queue and its events) and connection_lifecycle.cc
// (set-up, timeouts, resuming, release and close). connection_event_scope.h is what they share.
//
// Threads. Everything not listed under "any thread" runs on the connection's own I/O thread, so the
// connection's events are raised one at a time. Calls from other threads (plug-in threads sending a
// response) queue their work under `mutex_` and post the rest to the own thread. The socket is only
// read, written and closed on the own thread.
#pragma once

#include <http_parser.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/small_mutex.h"
#include "platform/status.h"
#include "platform/unique_fd.h"
#include "server/net/http_server.h"
#include "server/net/io_threads.h"
#include "server/net/request.h"
#include "server/net/request_head_check.h"
#include "platform/socket_address.h"

namespace kovra::net {

struct ServerCore;
class Connection;

// The connection whose event handler is running on the calling thread, or nullptr. Its own thread
// is the only writer of its current request, so accessors called from the handler skip the lock.
Connection* ConnectionInEvent();

using platform::SocketAddress;

// One queued send operation: owned bytes, or a range of a file sent from its descriptor.
struct SendOperation {
  enum class Kind : uint8_t { kBytes, kFile };

  static SendOperation Bytes(std::string bytes);
  // Bytes this operation sends shared with their owner (kept alive until sent).
  static SendOperation SharedBytes(std::shared_ptr<const std::string> bytes);
  static SendOperation FileRange(platform::UniqueFd file, int64_t offset, int64_t length);

  const std::string& Bytes() const { return shared_bytes ? *shared_bytes : bytes; }
  size_t Length() const { return kind == Kind::kBytes ? Bytes().size() : static_cast<size_t>(file_length); }

  Kind kind = Kind::kBytes;
  bool report_completion = true;  // false for the layer's own "100 Continue"
  bool report_bytes = true;       // false when the bytes are file content or shared (OnSend gets nullptr)
  platform::UniqueFd file;        // kFile: closed when the operation completes or is dropped
  std::string bytes;
  std::shared_ptr<const std::string> shared_bytes;
  int64_t file_offset = 0;
  int64_t file_length = 0;
  size_t done = 0;  // bytes already written
  // Plain file ranges: how much to read at a time, once the socket has been full (what it took
  // between becoming writable and full the last time, so a slow peer's small socket is not read for
  // in whole buffers); 0 before: a whole buffer. And what it has taken since it was last full.
  size_t file_read_size = 0;
  size_t file_sent_since_full = 0;
  // TLS only: file bytes read for SSL_write, kept until written so a retry passes the same bytes.
  std::unique_ptr<char[]> tls_chunk;
  size_t tls_chunk_length = 0;
  size_t tls_chunk_written = 0;
};

// A connection's own-thread send state: what is being written and what was written with its OnSend
// still to come. Only a connection with something to write or report holds one; an idle one holds
// none (see connection_transport.cc, which keeps a small stock of them per I/O thread).
struct SendState {
  std::vector<SendOperation> active;     // being written, front at active_front
  std::vector<SendOperation> completed;  // written, OnSend pending
  uint32_t active_front = 0;             // index of the first operation of active not yet written
};

class Connection final : public std::enable_shared_from_this<Connection>, private IoHandler {
 public:
  // Made with std::allocate_shared and a TrailingObjectAllocator sized for the server's connection
  // object (connection_block.h): the constructor makes that object and the destructor ends it.
  Connection(std::shared_ptr<ServerCore> core, IoWorker& worker, ConnId id, platform::UniqueFd fd, const SocketAddress& remote,
             SSL* ssl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnId id() const { return id_; }
  IoWorker& worker() const { return worker_; }
  const ServerCore* core() const { return core_.get(); }

  // Own thread, before Start: adds the socket to the worker's epoll set.
  platform::Status Register();
  // Own thread: raises OnAccept and OnHandShake (after the TLS handshake) and starts reading.
  void Start();
  // Own thread: closes when a timeout has passed.
  void CheckTimeouts(int64_t now_ms);
  // Own thread: closes the socket at once, drops what is queued; OnClose follows (posted).
  void CloseNow(int error_code);
  // Own thread, instead of Start while the server is being destroyed: closes without any event.
  void Discard();

  // --- any thread -------------------------------------------------------------------------------
  // Queues the operations as one unit (kept together and in order). False when the connection no
  // longer takes sends (released or closed); their descriptors are closed then.
  bool QueueSends(std::vector<SendOperation> operations);
  bool QueueSend(SendOperation operation);
  bool ResumeReading();
  bool Release();
  bool IsOpen() const;
  // Bytes queued as kBytes operations and not yet completely written (file ranges hold no memory
  // and do not count); 0 once the connection is closed.
  uint64_t UnsentBytes() const { return unsent_bytes_.load(std::memory_order_acquire); }

  // The server user's object, in the connection's own block behind it (nullptr when the server has
  // none), and whether it is still handed out (see HttpServer::DetachConnectionExtra).
  void* Extra() const;
  bool ExtraAttached() const { return extra_attached_.load(std::memory_order_acquire); }
  void DetachExtra() { extra_attached_.store(false, std::memory_order_release); }
  const SocketAddress& remote_address() const { return remote_; }
  // The socket's own address; false once the connection is closed.
  bool LocalAddress(SocketAddress& address) const;


 private:
  enum class Phase : uint8_t {
    kHandshake,        // TLS handshake under way
    kAwaitingRequest,  // ready, no byte of the next request yet
    kReadingHead,      // request line and headers arriving
    kReadingBody,      // headers complete, body arriving
    kProcessing,       // paused after OnMessageComplete until ResumeReading
    kReleasing,        // released: flushing the send queue
    kLingering,        // write side shut down, waiting for the peer to close
    kClosed,
  };
  enum class ReadOutcome { kData, kEndOfStream, kWouldBlock, kError };

  // Readiness. The socket sits in the epoll set edge-triggered for its whole life: readable_ says
  // whether the last read left bytes behind, and an armed direction runs its handler on the next
  // event for it (or, for reading, at once through a task when readable_ is still set).
  void OnIoEvent(uint32_t events) override;
  void OnSweep(int64_t now_ms) override { CheckTimeouts(now_ms); }
  void ArmRead();
  void PostReadable();
  void RunPostedRead();
  void OnReadable();
  ReadOutcome ReadSome(char* buffer, size_t capacity, size_t& received, int& error_code);
  void Feed(const char* data, size_t length);
  // Framing the parser lets through: false when the connection was refused (answered, releasing).
  bool CheckFraming(const char* data, size_t length);
  bool MatchChunkDataEnd(const char* from, const char* end);
  void RefuseInput(int error_code);
  void ContinueParsing();
  // After a request's handler returned: raises the OnSend events of what it sent and, when it asked
  // for the next request, parses on (pipelined bytes included) without a posted task.
  void DeliverDueEvents();
  void ResumeIfDue();
  void OnPeerEndOfStream();
  void DiscardInput();
  void ContinueHandshake();
  void HandshakeDone();

  // http_parser callbacks.
  static int OnParserMessageBegin(http_parser* parser);
  static int OnParserUrl(http_parser* parser, const char* at, size_t length);
  static int OnParserHeaderField(http_parser* parser, const char* at, size_t length);
  static int OnParserHeaderValue(http_parser* parser, const char* at, size_t length);
  static int OnParserHeadersComplete(http_parser* parser);
  static int OnParserChunkHeader(http_parser* parser);
  static int OnParserBody(http_parser* parser, const char* at, size_t length);
  static int OnParserMessageComplete(http_parser* parser);
  // Each callback as the parser calls it: nothing thrown below one (a failed allocation, a listener's
  // fault) may unwind through the parser's C code; it refuses the input as the layer's own failure.
  template <auto Callback, typename... Arguments>
  static int Guarded(http_parser* parser, Arguments... arguments) noexcept;
  static const http_parser_settings kParserSettings;
  int HeadersComplete();
  bool ParsingMustStop() const;
  // Own thread: the request whose head is being parsed, or nullptr.
  Request* Building() const { return request_published_ ? nullptr : request_.get(); }

  // Sending.
  void ArmWrite();
  void OnWritable();
  void Flush();
  bool TakeIncoming();
  bool WritePlainBytes();
  // Counts written bytes against the first count byte operations from the front, completing those
  // written whole.
  void CreditWrittenBytes(size_t written, size_t count);
  bool WritePlainFile(SendOperation& operation);
  bool WriteTls(SendOperation& operation);
  // TLS: the queued byte operations from the front, gathered into one record when there are several
  // and they fit; false when the front is to be written on its own.
  bool WriteTlsGathered();
  // After SSL_write gave result <= 0: waits for what OpenSSL needs, or closes. Always false.
  bool AfterFailedTlsWrite(int result);
  // TLS: frees OpenSSL's buffers while the connection waits for its next request.
  void FreeTlsBuffersWhenIdle();
  // A plain write that failed with error_code: true to try again at once, false when waiting for
  // writability or closed.
  bool AfterFailedWrite(int error_code);
  void CompleteFront();
  // True while operations taken from the queue are not completely written.
  bool SendsInFlight() const { return send_ && send_->active_front < send_->active.size(); }
  // Gives send_ back to the thread's stock once nothing is left in it to write or report.
  void ReleaseSendStateWhenIdle();
  void ScheduleDelivery();
  void DeliverEvents();
  void RaiseSendEvents();
  void ShutdownWrite();

  // Release: stop parsing, flush, shut down the write side, close when the peer closes or later.
  void BeginRelease();
  void ContinueRelease();
  void DoResume();
  // Own thread: readies the parser for the next request; false when the connection is not waiting
  // after a request (or is being released).
  bool BeginNextRequest();

  bool OnOwnThread() const;

  const std::shared_ptr<ServerCore> core_;
  IoWorker& worker_;
  const ConnId id_;
  uint64_t token_ = 0;  // the worker's registration of fd_
  SSL* ssl_;
  const SocketAddress remote_;

  // --- own thread ---
  Phase phase_;
  // One bit each: an idle connection keeps these, and only its own thread touches them.
  bool read_armed_ : 1 = false;
  bool write_armed_ : 1 = false;
  bool readable_ : 1 = false;
  bool read_posted_ : 1 = false;
  bool delivery_posted_ : 1 = false;
  bool close_reported_ : 1 = false;
  // While a request's handler runs: its completed sends and its ResumeReading are noted here and
  // carried out when it returns, instead of being posted.
  bool collecting_ : 1 = false;
  bool delivery_due_ : 1 = false;
  bool resume_due_ : 1 = false;
  bool first_request_ : 1 = true;
  bool stop_parsing_ : 1 = false;           // a handler answered kError or the connection went away
  bool last_header_part_was_value_ : 1 = false;
  bool peer_closed_ : 1 = false;            // end of stream seen while releasing
  bool peer_end_pending_ : 1 = false;       // the peer has shut down its side (read 0 once the bytes are)
  bool close_after_flush_ : 1 = false;      // released after a complete request whose client ends
  bool tls_read_wants_write_ : 1 = false;
  bool tls_write_wants_read_ : 1 = false;
  // Any thread; kept among the flags above, where they take no room of their own.
  std::atomic<bool> release_requested_{false};
  std::atomic<bool> extra_attached_{false};  // from OnAccept on, until detached
  // Own thread again.
  int16_t close_error_ = 0;  // errno of the close, for OnClose (every errno fits)
  platform::UniqueFd fd_;
  int last_unsent_ = -1;        // the kernel's send queue at the last sweep, while blocked on writes
  RequestHeadCheck head_check_;
  bool head_checked_ = false;       // the current request's head passed head_check_
  uint8_t chunk_end_matched_ = 2;   // bytes of the CR LF after chunk data seen; 2: none expected
  uint8_t framing_error_ = 0;       // HPE_* of a fault found inside a parser callback (all below 256)

  // --- any thread --- (placed between the own thread's small and word-sized members, so that an
  // idle connection has no padding)
  mutable platform::SmallMutex mutex_;  // guards the members below up to request_
  bool accepting_sends_ = true;
  bool closed_ = false;
  bool flush_posted_ = false;
  bool request_published_ = false;
  uint32_t sends_queued_ = 0;  // compared for change only
  std::atomic<uint64_t> unsent_bytes_{0};  // raised under mutex_ by QueueSends, lowered by the own thread
  std::vector<SendOperation> incoming_;
  // The current request once its head is complete (published), or the head being parsed before.
  // Only the own thread changes it; other threads read it under mutex_.
  std::shared_ptr<Request> request_;

  // --- own thread ---
  int64_t stamp_ms_ = 0;        // start of the current phase, or last read progress in the body
  int64_t write_stamp_ms_ = 0;  // last write progress while waiting for writability
  http_parser parser_;
  int64_t chunk_data_left_ = 0;     // bytes of the current chunk's data not yet seen
  std::unique_ptr<std::string> unparsed_input_;  // bytes after a paused request (pipelining)
  std::unique_ptr<SendState> send_;  // taken when the queue is first taken in; null while idle
};

}  // namespace kovra::net
