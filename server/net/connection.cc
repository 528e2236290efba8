#include "server/net/connection.h"

#include <linux/sockios.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "server/net/io_threads.h"
#include "server/net/server_core.h"

namespace kovra::net {
namespace {

constexpr size_t kMaxGatheredOperations = 64;
constexpr size_t kTlsChunkSize = 16 * 1024;
// How many reads one readiness event may do before other connections get their turn.
constexpr int kReadRoundsPerEvent = 16;
constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

thread_local Connection* connection_in_event = nullptr;

// Marks the connection whose handlers run on this thread until the scope ends (scopes nest).
class EventScope {
 public:
  explicit EventScope(Connection* connection) : previous_(connection_in_event) { connection_in_event = connection; }
  ~EventScope() { connection_in_event = previous_; }
  EventScope(const EventScope&) = delete;
  EventScope& operator=(const EventScope&) = delete;

 private:
  Connection* previous_;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

}  // namespace

Connection* ConnectionInEvent() { return connection_in_event; }

const std::string* Request::FindHeader(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (EqualsIgnoringCase(header_name, name)) return &value;
  }
  return nullptr;
}

// --- SendOperation -------------------------------------------------------------------------------

SendOperation SendOperation::Bytes(std::string bytes) {
  SendOperation operation;
  operation.kind = Kind::kBytes;
  operation.bytes = std::move(bytes);
  return operation;
}

SendOperation SendOperation::SharedBytes(std::shared_ptr<const std::string> bytes) {
  SendOperation operation;
  operation.kind = Kind::kBytes;
  operation.shared_bytes = std::move(bytes);
  return operation;
}

SendOperation SendOperation::FileRange(int fd, bool owns_fd, int64_t offset, int64_t length) {
  SendOperation operation;
  operation.kind = Kind::kFile;
  operation.report_bytes = false;
  operation.fd = fd;
  operation.owns_fd = owns_fd;
  operation.file_offset = offset;
  operation.file_length = length;
  return operation;
}

SendOperation::SendOperation(SendOperation&& other) noexcept { *this = std::move(other); }

SendOperation& SendOperation::operator=(SendOperation&& other) noexcept {
  if (this == &other) return *this;
  if (owns_fd && fd >= 0) ::close(fd);
  kind = other.kind;
  report_completion = other.report_completion;
  report_bytes = other.report_bytes;
  owns_fd = other.owns_fd;
  fd = other.fd;
  bytes = std::move(other.bytes);
  shared_bytes = std::move(other.shared_bytes);
  file_offset = other.file_offset;
  file_length = other.file_length;
  done = other.done;
  tls_chunk = std::move(other.tls_chunk);
  tls_chunk_length = other.tls_chunk_length;
  tls_chunk_written = other.tls_chunk_written;
  other.owns_fd = false;
  other.fd = -1;
  return *this;
}

SendOperation::~SendOperation() {
  if (owns_fd && fd >= 0) ::close(fd);
}

// --- set-up and teardown -------------------------------------------------------------------------

const http_parser_settings Connection::kParserSettings = [] {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_message_begin = &Connection::OnParserMessageBegin;
  settings.on_url = &Connection::OnParserUrl;
  settings.on_header_field = &Connection::OnParserHeaderField;
  settings.on_header_value = &Connection::OnParserHeaderValue;
  settings.on_headers_complete = &Connection::OnParserHeadersComplete;
  settings.on_chunk_header = &Connection::OnParserChunkHeader;
  settings.on_body = &Connection::OnParserBody;
  settings.on_message_complete = &Connection::OnParserMessageComplete;
  return settings;
}();

Connection::Connection(std::shared_ptr<ServerCore> core, IoWorker& worker, ConnId id, int fd,
                       const SocketAddress& remote, SSL* ssl)
    : core_(std::move(core)),
      worker_(worker),
      id_(id),
      ssl_(ssl),
      remote_(remote),
      phase_(ssl ? Phase::kHandshake : Phase::kAwaitingRequest),
      fd_(fd) {
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
  stamp_ms_ = MonotonicMilliseconds();
}

Connection::~Connection() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Register() {
  // Edge-triggered: registered once, never modified; readiness is tracked in readable_ and the
  // armed flags instead of re-arming the set for every request. EPOLLRDHUP tells a short read that
  // the peer's end of stream still waits behind the bytes it got.
  token_ = worker_.Register(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this);
  return token_ != 0;
}

bool Connection::LocalAddress(SocketAddress& address) const {
  std::lock_guard lock(mutex_);  // CloseNow marks closed_ under it before the descriptor goes
  if (closed_) return false;
  socklen_t length = sizeof address.storage;
  return ::getsockname(fd_, &address.storage.any, &length) == 0;
}

bool Connection::OnOwnThread() const { return worker_.IsCurrentThread(); }

void Connection::Start() {
  EventScope scope(this);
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

void Connection::ContinueHandshake() {
  if (release_requested_) {
    CloseNow(0);
    return;
  }
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    HandshakeDone();
    return;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      readable_ = false;
      ArmRead();
      return;
    case SSL_ERROR_WANT_WRITE:
      ArmWrite();
      return;
    default:
      CloseNow(ECONNABORTED);
      return;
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
  close_error_ = error_code;
  std::vector<SendOperation> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    accepting_sends_ = false;
    dropped.swap(incoming_);
  }
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  // Closing the descriptor takes it out of the epoll set; the token drops what is still in flight.
  worker_.Unregister(token_, fd_, false);
  ::close(fd_);
  fd_ = -1;
  worker_.load.fetch_sub(1, std::memory_order_relaxed);
  active_.clear();
  active_front_ = 0;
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
  bool sending = active_front_ < active_.size();
  if (limit >= 0 && !sending && now_ms - stamp_ms_ >= limit) {
    // The kernel may still hold much of the last response: a peer that keeps reading it is not idle.
    int unsent = 0;
    if (phase_ == Phase::kAwaitingRequest && !first_request_ && ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 &&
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
    pollfd peer{fd_, POLLRDHUP, 0};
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
  bool asked = ::ioctl(fd_, SIOCOUTQ, &unsent) == 0;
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

// --- reading -------------------------------------------------------------------------------------

void Connection::OnIoEvent(uint32_t events) {
  if (phase_ == Phase::kClosed) return;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) peer_end_pending_ = true;
  if (write_armed_ && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
    write_armed_ = false;
    OnWritable();
    if (phase_ == Phase::kClosed) return;
  }
  if (read_armed_ && readable_) {
    read_armed_ = false;
    OnReadable();
  }
}

void Connection::ArmRead() {
  if (read_armed_ || phase_ == Phase::kClosed) return;
  read_armed_ = true;
  // Bytes left behind raise no new edge: handle them in a task (never inside the caller).
  if (readable_) PostReadable();
}

void Connection::PostReadable() {
  if (read_posted_) return;
  read_posted_ = true;
  worker_.Post({shared_from_this(), &Connection::RunPostedRead});
}

void Connection::RunPostedRead() {
  read_posted_ = false;
  if (phase_ == Phase::kClosed || !read_armed_ || !readable_) return;
  read_armed_ = false;
  OnReadable();
}

void Connection::OnReadable() {
  if (phase_ == Phase::kClosed) return;
  if (tls_write_wants_read_) {
    tls_write_wants_read_ = false;
    Flush();
    if (phase_ == Phase::kClosed) return;
  }
  if (phase_ == Phase::kHandshake) {
    ContinueHandshake();
    return;
  }
  if (release_requested_ || phase_ == Phase::kReleasing || phase_ == Phase::kLingering) {
    DiscardInput();
    return;
  }
  if (phase_ == Phase::kProcessing) return;  // paused: the rest waits in the socket

  char* buffer = worker_.read_buffer();
  for (int round = 0; round < kReadRoundsPerEvent; ++round) {
    size_t received = 0;
    int error_code = 0;
    switch (ReadSome(buffer, IoWorker::kReadBufferSize, received, error_code)) {
      case ReadOutcome::kData: {
        // A short plain read drained the socket; TLS may still hold decrypted records. The peer's
        // end of stream may wait behind the bytes: it raises no further edge, so it is read now.
        bool drained = !ssl_ && received < IoWorker::kReadBufferSize && !peer_end_pending_;
        if (drained) readable_ = false;
        if (phase_ == Phase::kReadingBody) stamp_ms_ = MonotonicMilliseconds();
        Feed(buffer, received);
        if (release_requested_ || (phase_ != Phase::kAwaitingRequest && phase_ != Phase::kReadingHead &&
                                   phase_ != Phase::kReadingBody)) {
          return;
        }
        if (drained) {
          ArmRead();
          return;
        }
        break;
      }
      case ReadOutcome::kEndOfStream:
        OnPeerEndOfStream();
        return;
      case ReadOutcome::kWouldBlock:
        if (!tls_read_wants_write_) ArmRead();
        return;
      case ReadOutcome::kError:
        CloseNow(error_code);
        return;
    }
  }
  ArmRead();
}

Connection::ReadOutcome Connection::ReadSome(char* buffer, size_t capacity, size_t& received, int& error_code) {
  if (!ssl_) {
    for (;;) {
      ssize_t count = ::recv(fd_, buffer, capacity, 0);
      if (count > 0) {
        received = static_cast<size_t>(count);
        return ReadOutcome::kData;
      }
      if (count == 0) return ReadOutcome::kEndOfStream;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        readable_ = false;
        return ReadOutcome::kWouldBlock;
      }
      error_code = errno;
      return ReadOutcome::kError;
    }
  }
  ERR_clear_error();
  int count = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(capacity, INT_MAX)));
  if (count > 0) {
    received = static_cast<size_t>(count);
    return ReadOutcome::kData;
  }
  switch (SSL_get_error(ssl_, count)) {
    case SSL_ERROR_WANT_READ:
      readable_ = false;
      return ReadOutcome::kWouldBlock;
    case SSL_ERROR_WANT_WRITE:
      tls_read_wants_write_ = true;
      ArmWrite();
      return ReadOutcome::kWouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      return ReadOutcome::kEndOfStream;
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return ReadOutcome::kEndOfStream;
      error_code = errno;
      return ReadOutcome::kError;
    default:
      error_code = ECONNABORTED;
      return ReadOutcome::kError;
  }
}

void Connection::Feed(const char* data, size_t length) {
  EventScope scope(this);
  if (!CheckFraming(data, length)) return;
  feed_end_ = data + length;
  size_t parsed = http_parser_execute(&parser_, &kParserSettings, data, length);
  feed_end_ = nullptr;
  if (phase_ == Phase::kClosed) return;
  auto error = static_cast<http_errno>(HTTP_PARSER_ERRNO(&parser_));
  if (framing_error_ != 0) {
    RefuseInput(framing_error_);
    return;
  }
  if (error == HPE_PAUSED) {
    // A request is complete. What follows it stays unparsed until ResumeReading.
    // Copied out of the thread's read buffer; most requests leave nothing behind.
    if (parsed < length) unparsed_input_ = std::make_unique<std::string>(data + parsed, length - parsed);
    phase_ = Phase::kProcessing;
    if (core_->listener.OnMessageComplete(core_->owner, id_) == EventResult::kError) BeginRelease();
    return;
  }
  if (stop_parsing_) {
    BeginRelease();
    return;
  }
  if (error != HPE_OK) RefuseInput(error);
}

bool Connection::CheckFraming(const char* data, size_t length) {
  if (!head_checked_) {
    switch (head_check_.Scan(data, length)) {
      case RequestHeadCheck::Verdict::kNeedMore:
        break;
      case RequestHeadCheck::Verdict::kHeadComplete:
        head_checked_ = true;
        break;
      case RequestHeadCheck::Verdict::kTargetTooLong:
        RefuseInput(HPE_INVALID_PATH);
        return false;
      case RequestHeadCheck::Verdict::kMalformed:
        RefuseInput(HPE_INVALID_HEADER_TOKEN);
        return false;
    }
  }
  // The CR LF after a chunk's data, begun at the end of the previous bytes.
  if (!MatchChunkDataEnd(data, data + length)) {
    RefuseInput(HPE_STRICT);
    return false;
  }
  return true;
}

bool Connection::MatchChunkDataEnd(const char* from, const char* end) {
  static constexpr char kLineEnd[] = "\r\n";
  for (; chunk_end_matched_ < 2 && from < end; ++from, ++chunk_end_matched_) {
    if (*from != kLineEnd[chunk_end_matched_]) return false;
  }
  return true;
}

void Connection::RefuseInput(int error_code) {
  stop_parsing_ = true;
  core_->listener.OnParseError(core_->owner, id_, error_code,
                               http_errno_description(static_cast<http_errno>(error_code)));
  BeginRelease();
}

void Connection::ContinueParsing() {
  if (unparsed_input_) {
    std::unique_ptr<std::string> input = std::move(unparsed_input_);
    Feed(input->data(), input->size());
    if (release_requested_ || (phase_ != Phase::kAwaitingRequest && phase_ != Phase::kReadingHead &&
                               phase_ != Phase::kReadingBody)) {
      return;
    }
  }
  if (ssl_ && SSL_has_pending(ssl_)) {
    OnReadable();
  } else {
    ArmRead();
  }
}

void Connection::OnPeerEndOfStream() {
  bool sends_pending = active_front_ < active_.size();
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

void Connection::DiscardInput() {
  char* buffer = worker_.read_buffer();
  for (int round = 0; round < kReadRoundsPerEvent; ++round) {
    // Raw reads, on TLS too: nothing read after a release is ever parsed.
    ssize_t count = ::recv(fd_, buffer, IoWorker::kReadBufferSize, 0);
    if (count > 0) continue;
    if (count == 0) {
      peer_closed_ = true;
      if (phase_ == Phase::kLingering) CloseNow(0);
      return;  // a release still flushing closes once the queue is empty
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      break;
    }
    CloseNow(errno);
    return;
  }
  ArmRead();
}

bool Connection::ParsingMustStop() const {
  return stop_parsing_ || release_requested_ || phase_ == Phase::kClosed;
}

int Connection::OnParserMessageBegin(http_parser* parser) {
  auto* self = static_cast<Connection*>(parser->data);
  // One allocation for the request and its reference count; room for the usual number of headers.
  auto fresh = std::make_shared<Request>();
  fresh->headers.reserve(12);
  std::shared_ptr<Request> dropped;  // a head that never completed; freed outside the lock
  {
    std::lock_guard lock(self->mutex_);
    dropped = std::exchange(self->request_, std::move(fresh));
    self->request_published_ = false;
  }
  self->last_header_part_was_value_ = false;
  // Later requests get the full header timeout from their first byte.
  if (!self->first_request_) self->stamp_ms_ = MonotonicMilliseconds();
  self->phase_ = Phase::kReadingHead;
  return 0;
}

int Connection::OnParserUrl(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<Connection*>(parser->data);
  if (Request* building = self->Building()) building->url.append(at, length);
  return 0;
}

int Connection::OnParserHeaderField(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<Connection*>(parser->data);
  Request* building = self->Building();
  if (!building) {
    // Trailers of a chunked body are not part of the head, but their names follow the same rule.
    for (size_t i = 0; i < length; ++i) {
      if (!IsTokenCharacter(static_cast<unsigned char>(at[i]))) {
        self->framing_error_ = HPE_INVALID_HEADER_TOKEN;
        return -1;
      }
    }
    return 0;
  }
  auto& headers = building->headers;
  if (headers.empty() || self->last_header_part_was_value_) {
    headers.emplace_back();
    self->last_header_part_was_value_ = false;
  }
  headers.back().first.append(at, length);
  return 0;
}

int Connection::OnParserHeaderValue(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<Connection*>(parser->data);
  Request* building = self->Building();
  if (!building) return 0;
  auto& headers = building->headers;
  if (headers.empty()) headers.emplace_back();
  headers.back().second.append(at, length);
  self->last_header_part_was_value_ = true;
  return 0;
}

int Connection::OnParserHeadersComplete(http_parser* parser) {
  return static_cast<Connection*>(parser->data)->HeadersComplete();
}

int Connection::HeadersComplete() {
  if (!Building()) return -1;
  Request& request = *request_;
  request.version = static_cast<uint16_t>(parser_.http_major | (parser_.http_minor << 8));
  request.method = http_method_str(static_cast<http_method>(parser_.method));
  request.keep_alive = http_should_keep_alive(&parser_) != 0;
  bool has_length = (parser_.flags & F_CONTENTLENGTH) != 0;
  request.content_length = has_length ? static_cast<int64_t>(parser_.content_length) : -1;
  bool has_body = (parser_.flags & F_CHUNKED) != 0 || (has_length && parser_.content_length > 0);

  http_parser_url fields;
  http_parser_url_init(&fields);
  if (http_parser_parse_url(request.url.data(), request.url.size(), parser_.method == HTTP_CONNECT, &fields) !=
      0) {
    stop_parsing_ = true;
    core_->listener.OnParseError(core_->owner, id_, HPE_INVALID_URL, http_errno_description(HPE_INVALID_URL));
    return -1;
  }
  if (fields.field_set & (1 << UF_PATH)) {
    request.path.assign(request.url, fields.field_data[UF_PATH].off, fields.field_data[UF_PATH].len);
  }
  if (fields.field_set & (1 << UF_QUERY)) {
    request.query.assign(request.url, fields.field_data[UF_QUERY].off, fields.field_data[UF_QUERY].len);
  }
  if (fields.field_set & (1 << UF_HOST)) {
    // An absolute-form target names the host itself, and that name wins over the Host header.
    std::string_view host(request.url.data() + fields.field_data[UF_HOST].off, fields.field_data[UF_HOST].len);
    bool ip6_literal = host.find(':') != std::string_view::npos;
    request.target_host.append(ip6_literal ? "[" : "").append(host).append(ip6_literal ? "]" : "");
    if (fields.field_set & (1 << UF_PORT)) {
      request.target_host.append(":").append(request.url, fields.field_data[UF_PORT].off,
                                             fields.field_data[UF_PORT].len);
    }
  }
  const std::string* expect = request.FindHeader("Expect");
  bool expects_continue = request.version == 0x0101 && expect && EqualsIgnoringCase(*expect, "100-continue");

  first_request_ = false;
  phase_ = Phase::kReadingBody;
  stamp_ms_ = MonotonicMilliseconds();
  uint32_t sends_before;
  {
    std::lock_guard lock(mutex_);
    request_published_ = true;
    sends_before = sends_queued_;
  }
  if (core_->listener.OnHeadersComplete(core_->owner, id_) == EventResult::kError) stop_parsing_ = true;
  if (ParsingMustStop()) {
    stop_parsing_ = true;
    return -1;
  }
  if (expects_continue && has_body) {
    bool answered;
    {
      std::lock_guard lock(mutex_);
      answered = sends_queued_ != sends_before;
    }
    // A server that already answered (a final status) does not invite the body.
    if (!answered) {
      SendOperation interim = SendOperation::Bytes(std::string(kContinueResponse));
      interim.report_completion = false;
      QueueSend(std::move(interim));
      if (phase_ == Phase::kClosed) return -1;
    }
  }
  return 0;
}

int Connection::OnParserChunkHeader(http_parser* parser) {
  auto* self = static_cast<Connection*>(parser->data);
  // The size of the chunk whose data follows; 0 for the last chunk, whose data is none.
  self->chunk_data_left_ = static_cast<int64_t>(parser->content_length);
  return 0;
}

int Connection::OnParserBody(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<Connection*>(parser->data);
  // The lenient parser takes any two bytes after a chunk's data as its CR LF: they must be CR LF.
  if ((parser->flags & F_CHUNKED) != 0 && self->chunk_data_left_ > 0 &&
      (self->chunk_data_left_ -= static_cast<int64_t>(length)) <= 0) {
    self->chunk_data_left_ = 0;
    self->chunk_end_matched_ = 0;
    if (!self->MatchChunkDataEnd(at + length, self->feed_end_)) {
      self->framing_error_ = HPE_STRICT;
      return -1;
    }
  }
  if (self->core_->listener.OnBody(self->core_->owner, self->id_, at, length) == EventResult::kError) {
    self->stop_parsing_ = true;
  }
  if (self->ParsingMustStop()) {
    self->stop_parsing_ = true;
    return -1;
  }
  return 0;
}

int Connection::OnParserMessageComplete(http_parser* parser) {
  // Pausing makes http_parser_execute return right after this message; Feed raises the event.
  http_parser_pause(parser, 1);
  return 0;
}

// --- resuming and releasing ----------------------------------------------------------------------

bool Connection::ResumeReading() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
  }
  if (OnOwnThread() && phase_ != Phase::kProcessing) return true;
  // Always posted: the next request must not be parsed inside the caller's handler.
  worker_.Post({shared_from_this(), &Connection::DoResume});
  return true;
}

void Connection::DoResume() {
  if (phase_ != Phase::kProcessing || release_requested_) return;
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
  ContinueParsing();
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
  ::shutdown(fd_, SHUT_WR);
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

std::shared_ptr<const Request> Connection::CurrentRequest() const {
  std::lock_guard lock(mutex_);
  return request_published_ ? request_ : nullptr;
}

bool Connection::SetExtra(std::shared_ptr<void> extra) {
  std::shared_ptr<void> previous;
  std::lock_guard lock(mutex_);
  previous.swap(extra_);  // released after the lock: its destructor may call back into the layer
  extra_ = std::move(extra);
  return true;
}

std::shared_ptr<void> Connection::GetExtra() const {
  std::lock_guard lock(mutex_);
  return extra_;
}

// --- sending -------------------------------------------------------------------------------------

bool Connection::QueueSend(SendOperation operation) {
  std::vector<SendOperation> operations;
  operations.push_back(std::move(operation));
  return QueueSends(std::move(operations));
}

bool Connection::QueueSends(std::vector<SendOperation> operations) {
  bool own_thread = OnOwnThread();
  bool post_flush = false;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_sends_) return false;
    ++sends_queued_;
    if (incoming_.empty()) {
      incoming_ = std::move(operations);
    } else {
      for (auto& operation : operations) incoming_.push_back(std::move(operation));
    }
    if (!own_thread && !flush_posted_) flush_posted_ = post_flush = true;
  }
  if (own_thread) {
    Flush();
  } else if (post_flush) {
    worker_.Post({shared_from_this(), &Connection::Flush});
  }
  return true;
}

bool Connection::TakeIncoming() {
  std::lock_guard lock(mutex_);
  flush_posted_ = false;
  if (incoming_.empty()) return false;
  if (active_.empty()) {
    active_ = std::move(incoming_);
    incoming_.clear();  // moved-from: empty, without storage
  } else {
    for (auto& operation : incoming_) active_.push_back(std::move(operation));
    incoming_.clear();
  }
  return true;
}

// Always after a write that the socket refused or took in part, so the next edge will come.
void Connection::ArmWrite() {
  if (write_armed_ || phase_ == Phase::kClosed) return;
  write_stamp_ms_ = MonotonicMilliseconds();
  write_armed_ = true;
}

void Connection::OnWritable() {
  if (phase_ == Phase::kHandshake) {
    ContinueHandshake();
    return;
  }
  if (tls_read_wants_write_) {
    tls_read_wants_write_ = false;
    OnReadable();
    if (phase_ == Phase::kClosed) return;
  }
  Flush();
}

void Connection::Flush() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kHandshake || write_armed_ || tls_write_wants_read_) return;
  if (phase_ == Phase::kLingering) return;  // nothing is queued after the write side is shut down
  for (;;) {
    if (active_front_ == active_.size()) {
      active_.clear();
      active_front_ = 0;
      if (!TakeIncoming()) break;
    }
    SendOperation& operation = active_[active_front_];
    bool go_on;
    if (ssl_) {
      go_on = WriteTls(operation);
    } else if (operation.kind == SendOperation::Kind::kBytes) {
      go_on = WritePlainBytes();
    } else {
      go_on = WritePlainFile(operation);
    }
    if (!go_on) return;  // waiting for writability, or closed
  }
  std::vector<SendOperation>().swap(active_);  // an idle connection holds no queue memory
  if (phase_ == Phase::kAwaitingRequest) stamp_ms_ = MonotonicMilliseconds();  // idle from now on
  if (phase_ == Phase::kReleasing) ShutdownWrite();
}

bool Connection::WritePlainBytes() {
  iovec vectors[kMaxGatheredOperations];
  size_t count = 0;
  size_t total = 0;
  for (size_t i = active_front_; i < active_.size() && count < kMaxGatheredOperations; ++i) {
    SendOperation& operation = active_[i];
    if (operation.kind != SendOperation::Kind::kBytes) break;
    const std::string& bytes = operation.Bytes();
    size_t rest = bytes.size() - operation.done;
    vectors[count].iov_base = const_cast<char*>(bytes.data()) + operation.done;
    vectors[count].iov_len = rest;
    ++count;
    total += rest;
  }
  size_t written = 0;
  if (total > 0) {
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t result = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (result < 0) return AfterFailedWrite(errno);
    written = static_cast<size_t>(result);
  }
  for (size_t i = 0; i < count; ++i) {
    SendOperation& operation = active_[active_front_];
    size_t rest = operation.Bytes().size() - operation.done;
    if (written < rest) {
      // The socket took less than offered. Writing again until it refuses (EAGAIN) is what
      // guarantees the edge that announces room again.
      operation.done += written;
      return true;
    }
    written -= rest;
    operation.done += rest;
    CompleteFront();
  }
  return true;
}

bool Connection::WritePlainFile(SendOperation& operation) {
  auto rest = static_cast<size_t>(operation.file_length) - operation.done;
  if (rest == 0) {
    CompleteFront();
    return true;
  }
  size_t chunk = std::min<size_t>(rest, size_t{1} << 30);
  off_t offset = operation.file_offset + static_cast<off_t>(operation.done);
  ssize_t result = ::sendfile(fd_, operation.fd, &offset, chunk);
  if (result > 0) {
    operation.done += static_cast<size_t>(result);
    if (operation.done == static_cast<size_t>(operation.file_length)) {
      CompleteFront();
      return true;
    }
    // A short sendfile means a full socket (the edge follows), or a file that reads short, which
    // the sweep notices by the empty send queue.
    if (static_cast<size_t>(result) < chunk) {
      ArmWrite();
      return false;
    }
    return true;
  }
  if (result == 0) {
    // The file ended before the announced length (truncated meanwhile): the response can never be
    // completed, so the connection ends.
    CloseNow(EIO);
    return false;
  }
  return AfterFailedWrite(errno);
}

bool Connection::AfterFailedWrite(int error_code) {
  if (error_code == EINTR) return true;
  if (error_code == EAGAIN || error_code == EWOULDBLOCK) {
    ArmWrite();
    return false;
  }
  CloseNow(error_code);
  return false;
}

bool Connection::WriteTls(SendOperation& operation) {
  const char* data;
  size_t size;
  if (operation.kind == SendOperation::Kind::kBytes) {
    data = operation.Bytes().data() + operation.done;
    size = operation.Bytes().size() - operation.done;
  } else {
    if (operation.done == static_cast<size_t>(operation.file_length)) {
      CompleteFront();
      return true;
    }
    if (operation.tls_chunk_written == operation.tls_chunk_length) {
      if (!operation.tls_chunk) operation.tls_chunk.reset(new char[kTlsChunkSize]);
      size_t wanted = std::min(kTlsChunkSize, static_cast<size_t>(operation.file_length) - operation.done);
      ssize_t count = ::pread(operation.fd, operation.tls_chunk.get(), wanted,
                              operation.file_offset + static_cast<off_t>(operation.done));
      if (count < 0 && errno == EINTR) return true;
      if (count <= 0) {
        CloseNow(count == 0 ? EIO : errno);  // file shorter than announced, or unreadable
        return false;
      }
      operation.tls_chunk_length = static_cast<size_t>(count);
      operation.tls_chunk_written = 0;
    }
    data = operation.tls_chunk.get() + operation.tls_chunk_written;
    size = operation.tls_chunk_length - operation.tls_chunk_written;
  }
  if (size == 0) {
    CompleteFront();
    return true;
  }
  ERR_clear_error();
  int result = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
  if (result > 0) {
    operation.done += static_cast<size_t>(result);
    if (operation.kind == SendOperation::Kind::kFile) operation.tls_chunk_written += static_cast<size_t>(result);
    if (operation.done == operation.Length()) CompleteFront();
    return true;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_WRITE:
      ArmWrite();
      return false;
    case SSL_ERROR_WANT_READ:
      readable_ = false;
      tls_write_wants_read_ = true;
      ArmRead();
      return false;
    case SSL_ERROR_SYSCALL:
      CloseNow(errno ? errno : EPIPE);
      return false;
    default:
      CloseNow(ECONNABORTED);
      return false;
  }
}

void Connection::CompleteFront() {
  SendOperation operation = std::move(active_[active_front_]);
  ++active_front_;
  if (operation.owns_fd && operation.fd >= 0) {
    ::close(operation.fd);
    operation.owns_fd = false;
    operation.fd = -1;
  }
  operation.tls_chunk.reset();
  if (!operation.report_completion) return;
  completed_.push_back(std::move(operation));
  ScheduleDelivery();
}

void Connection::ScheduleDelivery() {
  if (delivery_posted_) return;
  delivery_posted_ = true;
  worker_.Post({shared_from_this(), &Connection::DeliverEvents});
}

void Connection::DeliverEvents() {
  EventScope scope(this);
  delivery_posted_ = false;
  std::vector<SendOperation> done;
  done.swap(completed_);
  for (const SendOperation& operation : done) {
    core_->listener.OnSend(core_->owner, id_, operation.report_bytes ? operation.Bytes().data() : nullptr,
                           operation.Length());
  }
  done.clear();
  if (phase_ == Phase::kClosed && !close_reported_ && completed_.empty()) {
    close_reported_ = true;
    core_->listener.OnClose(core_->owner, id_, close_error_);
    {
      std::lock_guard lock(mutex_);
      request_.reset();
      request_published_ = false;
    }
    SetExtra(nullptr);
    core_->table.Erase(id_);
    core_->ConnectionGone();
  }
}

}  // namespace kovra::net
