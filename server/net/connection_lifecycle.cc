// A connection's lifecycle: set-up and start, timeouts, pausing and resuming between requests,
// release (flush, shut down the write side, linger) and close.
#include <linux/sockios.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "server/net/connection.h"
#include "server/net/connection_block.h"
#include "server/net/connection_event_scope.h"
#include "server/net/io_threads.h"
#include "server/net/server_core.h"

namespace kovra::net {

constinit thread_local Connection* connection_in_event = nullptr;

Connection* ConnectionInEvent() { return connection_in_event; }

// --- set-up and teardown -------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<ServerCore> core, IoWorker& worker, ConnId id, platform::UniqueFd fd,
                       const SocketAddress& remote, SSL* ssl)
    : core_(std::move(core)),
      worker_(worker),
      id_(id),
      ssl_(ssl),
      remote_(remote),
      phase_(ssl ? Phase::kHandshake : Phase::kAwaitingRequest),
      fd_(std::move(fd)) {
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
  stamp_ms_ = MonotonicMilliseconds();
  if (void* extra = Extra()) core_->options.connection_object.construct(extra);
}

Connection::~Connection() {
  // Whichever thread lets go of the last reference, the connection's own or a holder's.
  if (void* extra = Extra()) core_->options.connection_object.destroy(extra);
  if (ssl_) SSL_free(ssl_);
}

platform::Status Connection::Register() {
  // Edge-triggered: registered once, never modified; readiness is tracked in readable_ and the
  // armed flags instead of re-arming the set for every request. EPOLLRDHUP tells a short read that
  // the peer's end of stream still waits behind the bytes it got.
  platform::StatusOr<uint64_t> registered = worker_.Register(fd_.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this);
  if (!registered.ok()) return registered.status();
  token_ = registered.value();
  return platform::Status();
}

bool Connection::LocalAddress(SocketAddress& address) const {
  std::lock_guard lock(mutex_);  // CloseNow marks closed_ under it before the descriptor goes
  if (closed_) return false;
  socklen_t length = sizeof address.storage;
  return ::getsockname(fd_.get(), &address.storage.any, &length) == 0;
}

bool Connection::OnOwnThread() const { return worker_.IsCurrentThread(); }

void Connection::Start() {
  EventScope scope(this);
  extra_attached_.store(true, std::memory_order_release);
  // A refused connection still gets its OnClose, so that whatever OnAccept attached is released.
  if (core_->listener.OnAccept(core_->owner, id_) == EventResult::kError) {
    CloseNow(0);
    return;
  }
  if (phase_ == Phase::kClosed) return;
  if (ssl_) {
    ContinueHandshake();
  } else {
    HandshakeDone();
  }
}

void Connection::HandshakeDone() {
  // The header timeout keeps counting from the accept: the first request must be complete in time.
  phase_ = Phase::kAwaitingRequest;
  if (release_requested_) return;  // the posted release takes over
  EventScope scope(this);
  if (core_->listener.OnHandShake(core_->owner, id_) == EventResult::kError) {
    CloseNow(0);
    return;
  }
  if (phase_ != Phase::kAwaitingRequest || release_requested_) return;
  Flush();  // sends queued before the handshake ended
  if (phase_ != Phase::kAwaitingRequest) return;
  if (ssl_ && SSL_has_pending(ssl_)) {
    OnReadable();
    return;
  }
  // A client usually sends its request right behind the handshake, so it is mostly there when the
  // connection is accepted: read at once instead of waiting for the first event.
  if (!ssl_ && first_request_) {
    readable_ = true;
    OnReadable();
    return;
  }
  ArmRead();
}

void Connection::CloseNow(int error_code) {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  close_error_ = static_cast<int16_t>(error_code);
  std::vector<SendOperation> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    accepting_sends_ = false;
    dropped.swap(incoming_);
  }
  // Nothing queued will be written any more.
  unsent_bytes_.store(0, std::memory_order_release);
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  // Out of the epoll set before the descriptor closes; the token drops what is still in flight.
  worker_.Unregister(token_, fd_.get());
  fd_.reset();
  // The send state itself goes in the DeliverEvents that follows: a caller up the stack may be
  // inside a write that holds it.
  if (send_) {
    send_->active.clear();
    send_->active_front = 0;
  }
  unparsed_input_.reset();
  ScheduleDelivery();
}

void Connection::Discard() {
  close_reported_ = true;  // no OnClose for a connection that never had OnAccept
  CloseNow(ECONNABORTED);
  core_->table.Erase(id_);
  core_->ConnectionGone();
}

void Connection::CheckTimeouts(int64_t now_ms) {
  FreeTlsBuffersWhenIdle();
  const HttpServerOptions& options = core_->options;
  int64_t limit = -1;
  switch (phase_) {
    case Phase::kHandshake:
    case Phase::kReadingHead:
      limit = options.header_timeout.count();
      break;
    case Phase::kAwaitingRequest:
      limit = first_request_ ? options.header_timeout.count() : options.idle_timeout.count();
      break;
    case Phase::kReadingBody:
      limit = options.idle_timeout.count();
      break;
    case Phase::kLingering:
      limit = options.release_delay.count();
      break;
    case Phase::kProcessing:  // the server is working on the request: only a gone peer ends it
    case Phase::kReleasing:
    case Phase::kClosed:
      break;
  }
  // While a response is being written the peer is not idle; a stalled write is checked below.
  bool sending = SendsInFlight();
  if (limit >= 0 && !sending && now_ms - stamp_ms_ >= limit) {
    // The kernel may still hold much of the last response: a peer that keeps reading it is not idle.
    int unsent = 0;
    if (phase_ == Phase::kAwaitingRequest && !first_request_ && ::ioctl(fd_.get(), SIOCOUTQ, &unsent) == 0 &&
        unsent > 0 && unsent != last_unsent_) {
      last_unsent_ = unsent;
      stamp_ms_ = now_ms;
      return;
    }
    CloseNow(ETIMEDOUT);
    return;
  }
  // While the server works on a request nothing reads the socket (the next request waits in it), so
  // a peer that has gone would hold its connection until the server answers, or for ever. The check
  // looks at the peer's FIN or reset without taking any bytes.
  if (phase_ == Phase::kProcessing) {
    pollfd peer{fd_.get(), POLLRDHUP, 0};
    if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      OnPeerEndOfStream();
      return;
    }
  }
  // A peer that stops reading would otherwise hold the connection and its queue for ever. Progress is
  // the kernel's send queue shrinking: writability is only reported once much of it has drained, so
  // a slow but steady reader can go long without one.
  if (!write_armed_) return;
  int unsent = 0;
  bool asked = ::ioctl(fd_.get(), SIOCOUTQ, &unsent) == 0;
  if (asked && unsent == 0 && !ssl_) {
    // Nothing left in the kernel yet still waiting: the short send that armed the wait was not a
    // full socket (a file read short, e.g. truncated meanwhile), so no writability edge will come.
    write_armed_ = false;
    OnWritable();
    return;
  }
  if (asked && unsent != last_unsent_) {
    last_unsent_ = unsent;
    write_stamp_ms_ = now_ms;
    return;
  }
  if (now_ms - write_stamp_ms_ >= options.idle_timeout.count()) CloseNow(ETIMEDOUT);
}

void Connection::OnPeerEndOfStream() {
  bool sends_pending = SendsInFlight();
  if (!sends_pending) {
    std::lock_guard lock(mutex_);
    sends_pending = !incoming_.empty();
  }
  if (sends_pending) {
    // The peer may only have shut down its write side: let it have what was queued.
    peer_closed_ = true;
    BeginRelease();
    return;
  }
  CloseNow(0);
}

// --- resuming and releasing ----------------------------------------------------------------------

bool Connection::ResumeReading() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
  }
  if (OnOwnThread()) {
    if (phase_ != Phase::kProcessing) return true;
    // Never parsed inside the caller's handler: once it has returned (or in a posted task).
    if (collecting_) {
      resume_due_ = true;
      return true;
    }
  }
  worker_.Post({shared_from_this(), &Connection::DoResume});
  return true;
}

void Connection::DoResume() {
  if (BeginNextRequest()) ContinueParsing();
}

bool Connection::BeginNextRequest() {
  if (phase_ != Phase::kProcessing || release_requested_) return false;
  phase_ = Phase::kAwaitingRequest;
  stamp_ms_ = MonotonicMilliseconds();
  {
    std::lock_guard lock(mutex_);
    request_.reset();  // an idle connection keeps no request data
    request_published_ = false;
  }
  head_check_.Reset();
  head_checked_ = false;
  chunk_end_matched_ = 2;
  http_parser_pause(&parser_, 0);
  return true;
}

bool Connection::Release() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (!accepting_sends_) return true;  // already released
    accepting_sends_ = false;
  }
  release_requested_ = true;
  worker_.Post({shared_from_this(), &Connection::ContinueRelease});
  return true;
}

void Connection::BeginRelease() {
  if (phase_ == Phase::kClosed) return;
  {
    std::lock_guard lock(mutex_);
    accepting_sends_ = false;
  }
  release_requested_ = true;
  ContinueRelease();
}

void Connection::ContinueRelease() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kReleasing || phase_ == Phase::kLingering) return;
  if (phase_ == Phase::kHandshake) {
    CloseNow(0);
    return;
  }
  // A client that said it sends nothing more, whose request was read to its end, needs no
  // lingering: closing at once after the flush loses nothing (no unread bytes turn it into a reset).
  close_after_flush_ = phase_ == Phase::kProcessing && request_published_ && !request_->keep_alive && !unparsed_input_;
  phase_ = Phase::kReleasing;
  stop_parsing_ = true;
  Flush();  // shuts the write side down once the queue is empty
  // Keep reading (and discarding) so that the peer's close is seen and no unread bytes turn the
  // final close into a reset that could destroy the response in flight.
  if (phase_ == Phase::kReleasing && !peer_closed_) ArmRead();
}

void Connection::ShutdownWrite() {
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  if (close_after_flush_ && !readable_ && !ssl_) {
    CloseNow(0);
    return;
  }
  ::shutdown(fd_.get(), SHUT_WR);
  phase_ = Phase::kLingering;
  stamp_ms_ = MonotonicMilliseconds();
  if (peer_closed_) {
    CloseNow(0);
    return;
  }
  ArmRead();
}

bool Connection::IsOpen() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

void* Connection::Extra() const {
  const ConnectionObjectType& type = core_->options.connection_object;
  return type.size == 0 ? nullptr : TrailingObjectOf(this, sizeof(Connection), type.alignment);
}

}  // namespace kovra::net
