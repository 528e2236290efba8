#include "server/net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>

#include "server/net/connection.h"
#include "server/net/io_threads.h"
#include "server/net/server_core.h"

namespace kovra::net {
namespace {

// Files up to this size go out with their head in one write, read with pread.
constexpr int64_t kSmallFileLimit = 64 * 1024;
// Accepts per readiness event before other work on the acceptor's thread gets its turn.
constexpr int kAcceptsPerEvent = 64;

// Header lines that would break the head apart (response splitting) are left out.
// One pass over the bytes (find_first_of would search the two-byte set once per character).
bool IsSafeHeaderText(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n') return false;
  }
  return true;
}

void AppendDecimal(std::string& out, uint64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// "HTTP/1.1 <status> <reason>", the headers in order, Content-Length unless the list carries a
// header named "Content-Length" or "Transfer-Encoding" (in any letter case: a head never gets a
// second, conflicting length), an empty line. extra_capacity reserves room for a body appended by
// the caller.
std::string BuildHead(int status, std::string_view reason, const std::vector<HeaderField>& headers,
                      uint64_t content_length, size_t extra_capacity) {
  size_t size = 64 + reason.size() + extra_capacity;
  for (const HeaderField& header : headers) size += header.name.size() + header.value.size() + 4;
  std::string head;
  head.reserve(size);
  head.append("HTTP/1.1 ");
  AppendDecimal(head, static_cast<uint64_t>(status < 0 ? 0 : status));
  head.push_back(' ');
  if (IsSafeHeaderText(reason)) head.append(reason);
  head.append("\r\n");
  bool length_given = false;
  for (const HeaderField& header : headers) {
    if (header.name.empty() || !IsSafeHeaderText(header.name) || !IsSafeHeaderText(header.value)) continue;
    if (strcasecmp(header.name.c_str(), "Content-Length") == 0 ||
        strcasecmp(header.name.c_str(), "Transfer-Encoding") == 0) {
      length_given = true;
    }
    head.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  if (!length_given) {
    head.append("Content-Length: ");
    AppendDecimal(head, content_length);
    head.append("\r\n");
  }
  head.append("\r\n");
  return head;
}

bool EndpointText(const asio::ip::tcp::endpoint& endpoint, std::string& address, uint16_t& port) {
  asio::ip::address ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  address = ip.to_string();
  port = endpoint.port();
  return true;
}

}  // namespace

// --- connection table and shared state -----------------------------------------------------------

void ConnectionTable::Insert(ConnId id, std::shared_ptr<Connection> connection) {
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  shard.connections.emplace(id, std::move(connection));
}

void ConnectionTable::Erase(ConnId id) {
  std::shared_ptr<Connection> erased;  // destroyed after the lock is left
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  auto found = shard.connections.find(id);
  if (found == shard.connections.end()) return;
  erased = std::move(found->second);
  shard.connections.erase(found);
}

std::shared_ptr<Connection> ConnectionTable::Find(ConnId id) const {
  const Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  auto found = shard.connections.find(id);
  return found == shard.connections.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::Snapshot() const {
  std::vector<std::shared_ptr<Connection>> all;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& entry : shard.connections) all.push_back(entry.second);
  }
  return all;
}

void ServerCore::ConnectionGone() {
  if (connection_count.fetch_sub(1) == 1) {
    std::lock_guard lock(gone_mutex);
    all_gone.notify_all();
  }
}

void ServerCore::WaitUntilNoConnections() {
  std::unique_lock lock(gone_mutex);
  all_gone.wait(lock, [this] { return connection_count.load() == 0; });
}

// --- accepting -----------------------------------------------------------------------------------

namespace {

// The listening socket. Lives on one I/O thread; accepted sockets are spread over all of them.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(std::shared_ptr<ServerCore> core, IoWorker& worker)
      : core_(std::move(core)), worker_(worker), acceptor_(worker.context()), retry_timer_(worker.context()) {}

  IoWorker& worker() { return worker_; }
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

  std::atomic<bool> accepting{false};  // set once by StartAccepting

  void Arm() {
    if (closed_) return;
    acceptor_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& error) {
      if (self->closed_ || error == asio::error::operation_aborted) return;
      if (error) {
        self->RetryLater();
        return;
      }
      self->AcceptReady();
    });
  }

  void Close() {
    closed_ = true;
    asio::error_code ignored;
    retry_timer_.cancel();
    acceptor_.close(ignored);
  }

 private:
  void AcceptReady() {
    int listen_fd = acceptor_.native_handle();
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or memory: pause instead of spinning on a socket that stays readable.
        RetryLater();
        return;
      }
      Admit(fd, peer, peer_length);
    }
    Arm();
  }

  void RetryLater() {
    retry_timer_.expires_after(std::chrono::milliseconds(100));
    retry_timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->Arm();
    });
  }

  void Admit(int fd, const sockaddr_storage& peer, socklen_t peer_length) {
    // Only this thread adds to the count, so the check cannot be overtaken.
    if (core_->stopping || core_->connection_count.load() >= core_->options.max_connections) {
      ::close(fd);
      return;
    }
    core_->connection_count.fetch_add(1);
    ConnId id = core_->next_id.fetch_add(1);
    IoWorker& target = NextIoWorker();
    asio::ip::tcp::endpoint remote;
    std::memcpy(remote.data(), &peer, std::min<size_t>(peer_length, remote.capacity()));
    asio::post(target.context(),
               [core = core_, &target, fd, remote, id] { SetUpConnection(core, target, fd, remote, id); });
  }

  static void SetUpConnection(const std::shared_ptr<ServerCore>& core, IoWorker& worker, int fd,
                              const asio::ip::tcp::endpoint& remote, ConnId id) {
    if (core->stopping) {
      ::close(fd);
      core->ConnectionGone();
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    TcpSocket socket(worker.context());
    asio::error_code error;
    socket.assign(remote.protocol(), fd, error);
    if (error) {
      ::close(fd);
      core->ConnectionGone();
      return;
    }
    SSL* ssl = nullptr;
    if (core->options.tls_context) {
      ssl = SSL_new(core->options.tls_context);
      if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        if (ssl) SSL_free(ssl);
        socket.close(error);
        core->ConnectionGone();
        return;
      }
      SSL_set_accept_state(ssl);
      SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
      SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    auto connection = std::make_shared<Connection>(core, worker, id, std::move(socket), remote, ssl);
    core->table.Insert(id, connection);
    // The destructor's close-all may have taken its snapshot before the insert.
    if (core->stopping) {
      connection->Discard();
      return;
    }
    connection->Start();
  }

  std::shared_ptr<ServerCore> core_;
  IoWorker& worker_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  bool closed_ = false;  // own thread
};

}  // namespace

// --- HttpServer ----------------------------------------------------------------------------------

struct HttpServer::Impl {
  std::shared_ptr<ServerCore> core;
  std::shared_ptr<Acceptor> acceptor;
  mutable std::mutex error_mutex;
  std::string last_error;
  uint16_t listen_port = 0;

  std::shared_ptr<Connection> Find(ConnId id) const { return core->table.Find(id); }
  std::shared_ptr<const Request> RequestOf(ConnId id) const {
    auto connection = Find(id);
    return connection ? connection->CurrentRequest() : nullptr;
  }
  void SetError(std::string text) {
    std::lock_guard lock(error_mutex);
    last_error = std::move(text);
  }
};

HttpServer::HttpServer(HttpServerListener& listener, HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.tls_context) SSL_CTX_up_ref(options.tls_context);
  impl_->core = std::make_shared<ServerCore>(*this, listener, options);
}

HttpServer::~HttpServer() {
  ServerCore& core = *impl_->core;
  core.stopping = true;
  if (impl_->acceptor) {
    // Must not run on an I/O thread: it waits for work queued there.
    std::promise<void> closed;
    asio::post(impl_->acceptor->worker().context(), [acceptor = impl_->acceptor, &closed] {
      acceptor->Close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  for (const auto& connection : core.table.Snapshot()) {
    asio::post(connection->worker().context(), [connection] { connection->CloseNow(ECONNABORTED); });
  }
  core.WaitUntilNoConnections();
  if (core.options.tls_context) SSL_CTX_free(core.options.tls_context);
}

bool HttpServer::Start(const std::string& address, uint16_t port) {
  if (impl_->acceptor) {
    impl_->SetError("server already started");
    return false;
  }
  asio::error_code error;
  asio::ip::address ip = asio::ip::make_address(address, error);
  if (error) {
    impl_->SetError("invalid listening address " + address + ": " + error.message());
    return false;
  }
  EnsureIoThreads();
  auto acceptor = std::make_shared<Acceptor>(impl_->core, NextIoWorker());
  asio::ip::tcp::acceptor& socket = acceptor->acceptor();
  asio::ip::tcp::endpoint endpoint(ip, port);
  socket.open(endpoint.protocol(), error);
  if (!error) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!error) socket.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) socket.bind(endpoint, error);
  if (!error) socket.listen(asio::socket_base::max_listen_connections, error);
  if (!error) socket.non_blocking(true, error);
  asio::ip::tcp::endpoint bound;
  if (!error) bound = socket.local_endpoint(error);
  if (error) {
    impl_->SetError(error.message());
    asio::error_code ignored;
    socket.close(ignored);
    return false;
  }
  impl_->listen_port = bound.port();
  const HttpServerOptions& options = impl_->core->options;
  auto shortest = std::min({options.header_timeout, options.idle_timeout, options.release_delay});
  for (size_t i = 0; i < IoWorkerCount(); ++i) IoWorkerAt(i).LowerSweepPeriod(shortest / 4);
  impl_->acceptor = acceptor;
  if (options.accept_on_start) StartAccepting();
  return true;
}

void HttpServer::StartAccepting() {
  std::shared_ptr<Acceptor> acceptor = impl_->acceptor;
  if (!acceptor || acceptor->accepting.exchange(true)) return;
  asio::post(acceptor->worker().context(), [acceptor] { acceptor->Arm(); });
}

std::string HttpServer::GetLastErrorDesc() const {
  std::lock_guard lock(impl_->error_mutex);
  return impl_->last_error;
}

uint16_t HttpServer::GetListenPort() const { return impl_->listen_port; }

bool HttpServer::IsTls() const { return impl_->core->options.tls_context != nullptr; }

uint32_t HttpServer::GetConnectionCount() const { return impl_->core->connection_count.load(); }

bool HttpServer::SetConnectionExtra(ConnId id, std::shared_ptr<void> extra) {
  auto connection = impl_->Find(id);
  return connection && connection->SetExtra(std::move(extra));
}

std::shared_ptr<void> HttpServer::GetConnectionExtra(ConnId id) const {
  auto connection = impl_->Find(id);
  return connection ? connection->GetExtra() : nullptr;
}

bool HttpServer::Send(ConnId id, const char* data, size_t length) {
  auto connection = impl_->Find(id);
  if (!connection || (!data && length > 0)) return false;
  return connection->QueueSend(SendOperation::Bytes(std::string(data ? data : "", length)));
}

bool HttpServer::SendResponse(ConnId id, int status, std::string_view reason, const std::vector<HeaderField>& headers,
                              const char* body, size_t body_length) {
  auto connection = impl_->Find(id);
  if (!connection || (!body && body_length > 0)) return false;
  std::string bytes = BuildHead(status, reason, headers, body_length, body_length);
  if (body_length > 0) bytes.append(body, body_length);
  return connection->QueueSend(SendOperation::Bytes(std::move(bytes)));
}

bool HttpServer::SendLocalFile(ConnId id, int status, std::string_view reason, const std::vector<HeaderField>& headers,
                               int fd, int64_t offset, int64_t length) {
  // The descriptor is ours from here on, whatever the outcome.
  SendOperation file = SendOperation::FileRange(fd, true, offset, length);
  auto connection = impl_->Find(id);
  if (!connection || !connection->IsOpen() || fd < 0 || offset < 0 || length < 0) return false;
  std::vector<SendOperation> operations;
  if (length <= kSmallFileLimit) {
    // One write for head and body: read the bytes now.
    std::string content(static_cast<size_t>(length), '\0');
    size_t have = 0;
    while (have < content.size()) {
      ssize_t count = ::pread(fd, content.data() + have, content.size() - have, offset + static_cast<off_t>(have));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;  // the file is shorter than announced: nothing is sent
      have += static_cast<size_t>(count);
    }
    operations.push_back(SendOperation::Bytes(BuildHead(status, reason, headers, static_cast<uint64_t>(length), 0)));
    SendOperation body = SendOperation::Bytes(std::move(content));
    body.report_bytes = false;
    operations.push_back(std::move(body));
  } else {
    struct stat status_of_file {};
    if (::fstat(fd, &status_of_file) != 0 ||
        (S_ISREG(status_of_file.st_mode) && status_of_file.st_size < offset + length)) {
      return false;
    }
    operations.push_back(SendOperation::Bytes(BuildHead(status, reason, headers, static_cast<uint64_t>(length), 0)));
    operations.push_back(std::move(file));
  }
  return connection->QueueSends(std::move(operations));
}

bool HttpServer::SendFileRange(ConnId id, int fd, int64_t offset, int64_t length) {
  auto connection = impl_->Find(id);
  if (!connection || fd < 0 || offset < 0 || length < 0) return false;
  struct stat status_of_file {};
  if (::fstat(fd, &status_of_file) != 0 ||
      (S_ISREG(status_of_file.st_mode) && status_of_file.st_size < offset + length)) {
    connection->Release();
    return false;
  }
  return connection->QueueSend(SendOperation::FileRange(fd, false, offset, length));
}

bool HttpServer::ResumeReading(ConnId id) {
  auto connection = impl_->Find(id);
  return connection && connection->ResumeReading();
}

bool HttpServer::Release(ConnId id) {
  auto connection = impl_->Find(id);
  return connection && connection->Release();
}

uint16_t HttpServer::GetVersion(ConnId id) const {
  auto request = impl_->RequestOf(id);
  return request ? request->version : 0;
}

std::string HttpServer::GetMethod(ConnId id) const {
  auto request = impl_->RequestOf(id);
  return request ? request->method : std::string();
}

std::string HttpServer::GetUrlPath(ConnId id) const {
  auto request = impl_->RequestOf(id);
  return request ? request->path : std::string();
}

std::string HttpServer::GetUrlQuery(ConnId id) const {
  auto request = impl_->RequestOf(id);
  return request ? request->query : std::string();
}

std::string HttpServer::GetUrl(ConnId id) const {
  auto request = impl_->RequestOf(id);
  return request ? request->url : std::string();
}

bool HttpServer::GetHeader(ConnId id, std::string_view name, std::string& value) const {
  auto request = impl_->RequestOf(id);
  const std::string* found = request ? request->FindHeader(name) : nullptr;
  if (!found) return false;
  value = *found;
  return true;
}

std::vector<std::pair<std::string, std::string>> HttpServer::GetAllHeaders(ConnId id) const {
  auto request = impl_->RequestOf(id);
  return request ? request->headers : std::vector<std::pair<std::string, std::string>>();
}

std::string HttpServer::GetHost(ConnId id) const {
  auto request = impl_->RequestOf(id);
  const std::string* host = request ? request->FindHeader("Host") : nullptr;
  return host ? *host : std::string();
}

int64_t HttpServer::GetContentLength(ConnId id) const {
  auto request = impl_->RequestOf(id);
  return request ? request->content_length : -1;
}

bool HttpServer::IsKeepAlive(ConnId id) const {
  auto request = impl_->RequestOf(id);
  return request && request->keep_alive;
}

bool HttpServer::GetRemoteAddress(ConnId id, std::string& address, uint16_t& port) const {
  auto connection = impl_->Find(id);
  return connection && EndpointText(connection->remote_endpoint(), address, port);
}

bool HttpServer::GetLocalAddress(ConnId id, std::string& address, uint16_t& port) const {
  auto connection = impl_->Find(id);
  return connection && EndpointText(connection->local_endpoint(), address, port);
}

}  // namespace kovra::net
