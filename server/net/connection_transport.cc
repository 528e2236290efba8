// Transport for a connection: readiness, plain and TLS reads (and the TLS handshake), the send
// queue, and writing it with sendmsg, send or SSL_write; then the events of what was sent.
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/spare_stock.h"
#include "server/net/connection.h"
#include "server/net/connection_event_scope.h"
#include "server/net/io_threads.h"
#include "server/net/server_core.h"

namespace kovra::net {
namespace {

constexpr size_t kMaxGatheredOperations = 64;
constexpr size_t kTlsChunkSize = 16 * 1024;
// Byte operations up to this size together (a head and a small body) leave as one TLS record.
constexpr size_t kTlsGatherLimit = 16 * 1024;
// Plain file ranges pass through a buffer of the I/O thread this large; once a range's socket has
// been full, it reads at least kMinFileRead at a time.
constexpr size_t kFileBufferSize = 1024 * 1024;
constexpr size_t kMinFileRead = 64 * 1024;

// The socket took no more of a plain file range: from now on read about as much as it took since
// it was last full, so that the bytes read and not taken, which are read again, stay few.
void NoteFullSocket(SendOperation& operation) {
  operation.file_read_size = std::clamp(operation.file_sent_since_full, kMinFileRead, kFileBufferSize);
  operation.file_sent_since_full = 0;
}

// The I/O thread's scratch room of Size bytes, made at the thread's first use of it, so threads that
// never need it hold none: the room for gathering a TLS record's bytes, and the one file bytes pass
// through on their way to a plain socket. Each is used within one write only.
template <size_t Size>
char* ThreadScratch() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[Size]);
  return buffer.get();
}
// How many reads one readiness event may do before other connections get their turn.
constexpr int kReadRoundsPerEvent = 16;

// Send states given back by connections gone idle, kept for the thread's next busy connection so
// that a request takes none from the allocator. Bounded, and each keeps only a little room: that of
// its completed operations (the active ones arrive with the storage of the queue they come from).
constexpr size_t kSpareSendStatesPerThread = 16;
constexpr size_t kKeptCompletedRoom = 8;

thread_local platform::SpareStock<SendState> spare_send_states(kSpareSendStatesPerThread);

std::unique_ptr<SendState> TakeSpareSendState() {
  if (SendState* state = spare_send_states.Take()) return std::unique_ptr<SendState>(state);
  return std::make_unique<SendState>();
}

void KeepSpareSendState(std::unique_ptr<SendState> state) {
  if (spare_send_states.Full()) return;
  std::vector<SendOperation>().swap(state->active);
  state->active_front = 0;
  if (state->completed.capacity() > kKeptCompletedRoom) std::vector<SendOperation>().swap(state->completed);
  spare_send_states.Give(state.release());
}

}  // namespace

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

SendOperation SendOperation::FileRange(platform::UniqueFd file, int64_t offset, int64_t length) {
  SendOperation operation;
  operation.kind = Kind::kFile;
  operation.report_bytes = false;
  operation.file = std::move(file);
  operation.file_offset = offset;
  operation.file_length = length;
  return operation;
}

// --- handshake and reading -----------------------------------------------------------------------

void Connection::ContinueHandshake() {
  if (release_requested_) {
    CloseNow(0);
    return;
  }
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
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
        ResumeIfDue();
        if (release_requested_ || (phase_ != Phase::kAwaitingRequest && phase_ != Phase::kReadingHead &&
                                   phase_ != Phase::kReadingBody)) {
          return;
        }
        if (drained) {
          ArmRead();
          return;
        }
        // TLS, a request answered and nothing more decrypted or read ahead: the client is most
        // likely still reading the answer, so the next read comes in a later round (posted by
        // ArmRead) rather than at once, where it would mostly find the socket empty.
        if (ssl_ && phase_ == Phase::kAwaitingRequest && !SSL_has_pending(ssl_)) {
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
      ssize_t count = ::recv(fd_.get(), buffer, capacity, 0);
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

void Connection::DiscardInput() {
  char* buffer = worker_.read_buffer();
  for (int round = 0; round < kReadRoundsPerEvent; ++round) {
    // Raw reads, on TLS too: nothing read after a release is ever parsed.
    ssize_t count = ::recv(fd_.get(), buffer, IoWorker::kReadBufferSize, 0);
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
    uint64_t bytes = 0;
    for (const SendOperation& operation : operations) {
      if (operation.kind == SendOperation::Kind::kBytes) bytes += operation.Length();
    }
    unsent_bytes_.fetch_add(bytes, std::memory_order_acq_rel);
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
  if (!send_) send_ = TakeSpareSendState();
  std::vector<SendOperation>& active = send_->active;
  if (active.empty()) {
    active = std::move(incoming_);
    incoming_.clear();  // moved-from: empty, without storage
  } else {
    for (auto& operation : incoming_) active.push_back(std::move(operation));
    incoming_.clear();
  }
  return true;
}

void Connection::ReleaseSendStateWhenIdle() {
  if (!send_ || SendsInFlight() || !send_->completed.empty()) return;
  KeepSpareSendState(std::move(send_));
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
    if (!SendsInFlight()) {
      if (send_) {
        send_->active.clear();
        send_->active_front = 0;
      }
      if (!TakeIncoming()) break;
    }
    SendState& state = *send_;
    SendOperation& operation = state.active[state.active_front];
    bool go_on;
    if (ssl_) {
      go_on = operation.kind == SendOperation::Kind::kBytes && state.active_front + 1 < state.active.size()
                  ? WriteTlsGathered()
                  : WriteTls(operation);
    } else if (operation.kind == SendOperation::Kind::kBytes) {
      go_on = WritePlainBytes();
    } else {
      go_on = WritePlainFile(operation);
    }
    if (!go_on) return;  // waiting for writability, or closed
  }
  ReleaseSendStateWhenIdle();  // an idle connection holds no send state
  if (phase_ == Phase::kAwaitingRequest) stamp_ms_ = MonotonicMilliseconds();  // idle from now on
  if (phase_ == Phase::kReleasing) ShutdownWrite();
}

bool Connection::WritePlainBytes() {
  SendState& state = *send_;
  iovec vectors[kMaxGatheredOperations];
  size_t count = 0;
  size_t total = 0;
  for (size_t i = state.active_front; i < state.active.size() && count < kMaxGatheredOperations; ++i) {
    SendOperation& operation = state.active[i];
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
    ssize_t result = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    if (result < 0) return AfterFailedWrite(errno);
    written = static_cast<size_t>(result);
  }
  // When the socket took less than offered, writing again until it refuses (EAGAIN) is what
  // guarantees the edge that announces room again.
  CreditWrittenBytes(written, count);
  return true;
}

void Connection::CreditWrittenBytes(size_t written, size_t count) {
  SendState& state = *send_;
  for (size_t i = 0; i < count; ++i) {
    SendOperation& operation = state.active[state.active_front];
    size_t rest = operation.Length() - operation.done;
    if (written < rest) {
      operation.done += written;
      return;
    }
    written -= rest;
    operation.done += rest;
    CompleteFront();
  }
}

bool Connection::WritePlainFile(SendOperation& operation) {
  auto rest = static_cast<size_t>(operation.file_length) - operation.done;
  if (rest == 0) {
    CompleteFront();
    return true;
  }
  // File bytes are read into the thread's buffer and sent from there rather than with sendfile: the
  // copy costs CPU, but the socket then holds the kernel's own large buffers instead of references
  // to page-cache pages, and the receiving side takes those markedly faster (measured on loopback:
  // a fifth more bytes per second). What the socket does not take is read again on the next edge.
  size_t read_size = operation.file_read_size != 0 ? operation.file_read_size : kFileBufferSize;
  size_t chunk = std::min(rest, read_size);
  char* buffer = ThreadScratch<kFileBufferSize>();
  off_t offset = operation.file_offset + static_cast<off_t>(operation.done);
  ssize_t got;
  do {
    got = ::pread(operation.file.get(), buffer, chunk, offset);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // The file ended before the announced length (truncated meanwhile) or cannot be read: the
    // response can never be completed, so the connection ends.
    CloseNow(got == 0 ? EIO : errno);
    return false;
  }
  ssize_t result = ::send(fd_.get(), buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
  if (result < 0) {
    int error_code = errno;
    if (error_code == EAGAIN || error_code == EWOULDBLOCK) NoteFullSocket(operation);
    return AfterFailedWrite(error_code);
  }
  operation.done += static_cast<size_t>(result);
  operation.file_sent_since_full += static_cast<size_t>(result);
  if (operation.done == static_cast<size_t>(operation.file_length)) {
    CompleteFront();
    return true;
  }
  // A short send means a full socket: the edge follows. A file that read short is read on at once.
  if (result < got) {
    NoteFullSocket(operation);
    ArmWrite();
    return false;
  }
  return true;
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
      ssize_t count = ::pread(operation.file.get(), operation.tls_chunk.get(), wanted,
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
  return AfterFailedTlsWrite(result);
}

bool Connection::AfterFailedTlsWrite(int result) {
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

bool Connection::WriteTlsGathered() {
  // The operations that fit, from the front. A retry after WANT_WRITE gathers the same bytes again:
  // nothing joins the active operations while any of them are unwritten.
  SendState& state = *send_;
  std::vector<SendOperation>& active = state.active;
  size_t end = state.active_front;
  size_t total = 0;
  while (end < active.size() && active[end].kind == SendOperation::Kind::kBytes) {
    size_t rest = active[end].Length() - active[end].done;
    if (total + rest > kTlsGatherLimit) break;
    total += rest;
    ++end;
  }
  if (end - state.active_front < 2) return WriteTls(active[state.active_front]);
  char* buffer = ThreadScratch<kTlsGatherLimit>();
  char* at = buffer;
  for (size_t i = state.active_front; i < end; ++i) {
    const SendOperation& operation = active[i];
    size_t rest = operation.Length() - operation.done;
    if (rest > 0) std::memcpy(at, operation.Bytes().data() + operation.done, rest);
    at += rest;
  }
  ERR_clear_error();
  int result = total == 0 ? 0 : SSL_write(ssl_, buffer, static_cast<int>(total));
  if (total > 0 && result <= 0) return AfterFailedTlsWrite(result);
  CreditWrittenBytes(static_cast<size_t>(result), end - state.active_front);
  return true;
}

void Connection::FreeTlsBuffersWhenIdle() {
  if (!ssl_ || phase_ != Phase::kAwaitingRequest || SendsInFlight() || write_armed_ ||
      tls_write_wants_read_ || tls_read_wants_write_ || SSL_has_pending(ssl_)) {
    return;
  }
  SSL_free_buffers(ssl_);  // declines (and keeps them) while they hold anything
}

void Connection::CompleteFront() {
  SendState& state = *send_;
  SendOperation operation = std::move(state.active[state.active_front]);
  ++state.active_front;
  if (operation.kind == SendOperation::Kind::kBytes && phase_ != Phase::kClosed) {
    unsent_bytes_.fetch_sub(operation.Length(), std::memory_order_acq_rel);
  }
  operation.file.reset();
  operation.tls_chunk.reset();
  if (!operation.report_completion) return;
  state.completed.push_back(std::move(operation));
  ScheduleDelivery();
}

void Connection::ScheduleDelivery() {
  // A close is always reported from a task, which holds the connection alive to the end.
  if (collecting_ && phase_ != Phase::kClosed) {
    delivery_due_ = true;
    return;
  }
  if (delivery_posted_) return;
  delivery_posted_ = true;
  worker_.Post({shared_from_this(), &Connection::DeliverEvents});
}

void Connection::DeliverDueEvents() {
  if (!delivery_due_) return;
  delivery_due_ = false;
  if (phase_ == Phase::kClosed) {
    ScheduleDelivery();  // with the OnClose that follows
    return;
  }
  RaiseSendEvents();
  if (phase_ == Phase::kClosed) ScheduleDelivery();
}

void Connection::RaiseSendEvents() {
  if (send_ && !send_->completed.empty()) {
    EventScope scope(this);
    // Taken out first: a handler may send again, and what that completes is reported next time.
    std::vector<SendOperation> done;
    done.swap(send_->completed);
    for (const SendOperation& operation : done) {
      core_->listener.OnSend(core_->owner, id_, operation.report_bytes ? operation.Bytes().data() : nullptr,
                             operation.Length());
    }
    done.clear();
    if (send_ && send_->completed.empty()) send_->completed.swap(done);  // its room serves the next request
  }
  ReleaseSendStateWhenIdle();
}

void Connection::DeliverEvents() {
  EventScope scope(this);
  delivery_posted_ = false;
  RaiseSendEvents();
  if (phase_ == Phase::kClosed && !close_reported_ && (!send_ || send_->completed.empty())) {
    close_reported_ = true;
    core_->listener.OnClose(core_->owner, id_, close_error_);
    {
      std::lock_guard lock(mutex_);
      request_.reset();
      request_published_ = false;
    }
    DetachExtra();
    core_->table.Erase(id_);
    core_->ConnectionGone();
  }
}

}  // namespace kovra::net
