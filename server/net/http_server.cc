#include "server/net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/net/connection.h"
#include "server/net/connection_block.h"
#include "server/net/io_threads.h"
#include "server/net/server_core.h"

namespace kovra::net {
namespace {

// Files up to this size go out with their head in one write, read with pread.
constexpr int64_t kSmallFileLimit = 64 * 1024;
// Accepts per readiness event. Each new connection's first request is served right away on the
// accepting thread, so a thread that also has other connections' events in its round (it is behind)
// takes one and leaves the rest in the listen queue for its next round (or, on a socket that threads
// share, for an idler thread woken for them); a thread with nothing else to do takes a few.
constexpr int kAcceptsWhenIdle = 2;
constexpr int kAcceptsWhenBehind = 1;

// A head and bytes leave as one operation, the head's storage taking the bytes.
bool QueueBytes(Connection& connection, std::string& head, std::string& body) {
  if (head.empty()) return connection.QueueSend(SendOperation::Bytes(std::move(body)));
  head.append(body);
  return connection.QueueSend(SendOperation::Bytes(std::move(head)));
}

bool QueueSharedBytes(Connection& connection, std::string& head, std::shared_ptr<const std::string> body) {
  if (!body) return false;
  SendOperation content = SendOperation::SharedBytes(std::move(body));
  content.report_bytes = false;
  if (head.empty()) return connection.QueueSend(std::move(content));
  std::vector<SendOperation> operations;
  operations.reserve(2);
  operations.push_back(SendOperation::Bytes(std::move(head)));
  operations.push_back(std::move(content));
  return connection.QueueSends(std::move(operations));
}

// Reads length bytes of file from offset into content; false when the file ends sooner.
bool ReadWhole(int file, int64_t offset, int64_t length, std::string& content) {
  content.resize(static_cast<size_t>(length));
  size_t have = 0;
  while (have < content.size()) {
    ssize_t count = ::pread(file, content.data() + have, content.size() - have, offset + static_cast<off_t>(have));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    have += static_cast<size_t>(count);
  }
  return true;
}

// The range's descriptor closes with range, whatever the outcome, unless it is queued.
bool QueueFileRange(Connection& connection, std::string& head, FileRange& range) {
  if (!connection.IsOpen() || !range.file.valid() || range.offset < 0 || range.length < 0) return false;
  std::vector<SendOperation> operations;
  const bool has_head = !head.empty();
  if (has_head && range.length <= kSmallFileLimit) {
    // One write for head and body: read the bytes now.
    std::string content;
    if (!ReadWhole(range.file.get(), range.offset, range.length, content)) return false;  // nothing is sent
    operations.push_back(SendOperation::Bytes(std::move(head)));
    SendOperation body = SendOperation::Bytes(std::move(content));
    body.report_bytes = false;
    operations.push_back(std::move(body));
    return connection.QueueSends(std::move(operations));
  }
  struct stat status_of_file {};
  if (::fstat(range.file.get(), &status_of_file) != 0 ||
      (S_ISREG(status_of_file.st_mode) && status_of_file.st_size < range.offset + range.length)) {
    return false;
  }
  SendOperation file = SendOperation::FileRange(std::move(range.file), range.offset, range.length);
  if (!has_head) return connection.QueueSend(std::move(file));
  operations.push_back(SendOperation::Bytes(std::move(head)));
  operations.push_back(std::move(file));
  return connection.QueueSends(std::move(operations));
}

}  // namespace

// --- connection table and shared state -----------------------------------------------------------

void ConnectionTable::Insert(ConnId id, std::shared_ptr<Connection> connection) {
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  shard.connections.Insert(id, std::move(connection));
}

void ConnectionTable::Erase(ConnId id) {
  std::shared_ptr<Connection> erased;  // destroyed after the lock is left
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  erased = shard.connections.Take(id);
}

std::shared_ptr<Connection> ConnectionTable::Find(ConnId id) const {
  const Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  const std::shared_ptr<Connection>* found = shard.connections.Find(id);
  return found ? *found : nullptr;
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::Snapshot() const {
  std::vector<std::shared_ptr<Connection>> all;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    shard.connections.ForEach([&all](ConnId, const std::shared_ptr<Connection>& connection) { all.push_back(connection); });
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

// The listening sockets of one server (one, which every I/O thread shares). I/O thread i takes
// socket i modulo their number; a socket shared by several threads sits in their epoll sets with
// EPOLLEXCLUSIVE, so one thread that waits for events wakes per arriving connection, and a thread
// busy with other connections never holds up a new one while another thread is idle (with a socket
// of its own per thread, in a SO_REUSEPORT group, the system would hand each thread its share
// whether or not it was free to take it). Each thread serves what it accepts, taking fewer per round
// while it has other work. The sockets close together, when the last reference goes.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<ServerCore> core, std::vector<platform::UniqueFd> sockets)
      : core_(std::move(core)), sockets_(std::move(sockets)) {}

  // Any thread, once.
  void StartAccepting() {
    if (accepting_.exchange(true)) return;
    size_t count = IoWorkerCount();
    parts_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const std::vector<SSL_CTX*>& contexts = core_->options.tls_contexts;
      SSL_CTX* tls_context = contexts.empty() ? nullptr : contexts[i % contexts.size()];
      parts_.push_back(std::make_unique<Part>(*this, IoWorkerAt(i), sockets_[i % sockets_.size()].get(), tls_context));
    }
    for (auto& part : parts_) {
      Part* own = part.get();
      own->worker.Post([self = shared_from_this(), own] { own->Arm(); });
    }
  }

  // Any thread but an I/O thread: takes the sockets out of every epoll set and waits until no thread
  // can touch them any more; the descriptors close with the last reference.
  void Stop() {
    if (!accepting_) return;
    std::promise<void> all_stopped;
    std::atomic<size_t> remaining{parts_.size()};
    for (auto& part : parts_) {
      Part* own = part.get();
      own->worker.Post([own, &remaining, &all_stopped] {
        own->Disarm();
        if (remaining.fetch_sub(1) == 1) all_stopped.set_value();
      });
    }
    all_stopped.get_future().wait();
  }

 private:
  // The listener as seen by one I/O thread.
  struct Part final : IoHandler {
    Part(Listener& owner, IoWorker& worker, int fd, SSL_CTX* tls_context)
        : owner(owner), worker(worker), fd(fd), tls_context(tls_context) {}

    void Arm() {
      if (stopped) return;
      const platform::StatusOr<uint64_t> registered = worker.Register(fd, EPOLLIN | EPOLLEXCLUSIVE, this);
      if (!registered.ok()) {
        RetryLater();
        return;
      }
      token = registered.value();
    }
    void Disarm() {
      stopped = true;
      worker.Unregister(token, fd);
      token = 0;
    }
    void RetryLater() {
      worker.Unregister(token, fd);
      token = 0;
      worker.PostAfter(std::chrono::milliseconds(100), [self = owner.shared_from_this(), this] { Arm(); });
    }
    void OnIoEvent(uint32_t) override { owner.AcceptReady(*this); }

    Listener& owner;
    IoWorker& worker;
    const int fd;  // the listening socket this thread takes connections from
    SSL_CTX* const tls_context;  // this thread's default TLS context (HTTPS), held by the server's options
    uint64_t token = 0;
    bool stopped = false;
  };

  void AcceptReady(Part& part) {
    int accepts = part.worker.events_in_round() > 1 ? kAcceptsWhenBehind : kAcceptsWhenIdle;
    for (int i = 0; i < accepts; ++i) {
      SocketAddress peer;
      socklen_t peer_length = sizeof peer.storage;
      platform::UniqueFd fd(::accept4(part.fd, &peer.storage.any, &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Out of descriptors or memory: pause instead of spinning on a socket that stays readable.
        part.RetryLater();
        return;
      }
      Admit(part, std::move(fd), peer);
    }
  }

  // The socket closes with fd unless it becomes a connection.
  void Admit(Part& accepting, platform::UniqueFd fd, const SocketAddress& peer) {
    // Several threads accept at once: take a place under the limit with one atomic step.
    uint32_t count = core_->connection_count.load();
    do {
      if (core_->stopping || count >= core_->options.max_connections) return;
    } while (!core_->connection_count.compare_exchange_weak(count, count + 1));
    // Served where it was accepted, as every thread takes its own share from the listen queue.
    SetUpConnection(core_, accepting.worker, accepting.tls_context, std::move(fd), peer, core_->next_id.fetch_add(1));
  }

  static void SetUpConnection(const std::shared_ptr<ServerCore>& core, IoWorker& worker, SSL_CTX* tls_context,
                              platform::UniqueFd fd, const SocketAddress& remote, ConnId id) {
    auto give_up = [&] {
      fd.reset();
      core->ConnectionGone();
    };
    if (core->stopping) {
      give_up();
      return;
    }
    SSL* ssl = nullptr;
    if (tls_context) {
      ssl = SSL_new(tls_context);
      if (!ssl || SSL_set_fd(ssl, fd.get()) != 1) {
        if (ssl) SSL_free(ssl);
        give_up();
        return;
      }
      SSL_set_accept_state(ssl);
      // During the handshake OpenSSL gives its buffers back after each record, so that many
      // handshakes at once share a few warm buffers; once it is done the buffers stay while the
      // connection works and are freed when it goes idle (the sweep). Read-ahead takes a whole
      // request's records in one read.
      SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
      SSL_set_read_ahead(ssl, 1);
      SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    // One block: the counts, the connection and the server user's object behind it.
    const ConnectionObjectType& object = core->options.connection_object;
    auto connection = std::allocate_shared<Connection>(TrailingObjectAllocator<Connection>(object.size, object.alignment),
                                                       core, worker, id, std::move(fd), remote, ssl);
    core->table.Insert(id, connection);
    // The destructor's close-all may have taken its snapshot before the insert.
    if (core->stopping || !connection->Register().ok()) {
      connection->Discard();
      return;
    }
    connection->Start();
  }

  std::shared_ptr<ServerCore> core_;
  const std::vector<platform::UniqueFd> sockets_;  // at least one
  std::atomic<bool> accepting_{false};
  std::vector<std::unique_ptr<Part>> parts_;  // filled once by StartAccepting
};

}  // namespace

// --- HttpServer ----------------------------------------------------------------------------------

struct HttpServer::Impl {
  std::shared_ptr<ServerCore> core;
  std::shared_ptr<Listener> listener;
  uint16_t listen_port = 0;

  // The connection whose handler is running on this thread, when it is the one asked about.
  Connection* InEvent(ConnId id) const {
    Connection* current = ConnectionInEvent();
    return current && current->id() == id && current->core() == core.get() ? current : nullptr;
  }
  std::shared_ptr<Connection> Find(ConnId id) const { return core->table.Find(id); }

  // Calls use(Connection*) with the connection (nullptr when it is gone).
  template <typename Use>
  auto WithConnection(ConnId id, Use use) const {
    if (Connection* current = InEvent(id)) return use(current);
    std::shared_ptr<Connection> found = Find(id);
    return use(found.get());
  }
};

HttpServer::HttpServer(HttpServerListener& listener, HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  for (SSL_CTX* context : options.tls_contexts) SSL_CTX_up_ref(context);
  ConnectionObjectType& object = options.connection_object;
  if (object.size == 0 || !object.construct || !object.destroy) object = {};
  if (object.alignment == 0 || (object.alignment & (object.alignment - 1)) != 0) object.alignment = alignof(std::max_align_t);
  impl_->core = std::make_shared<ServerCore>(*this, listener, options);
}

HttpServer::~HttpServer() {
  ServerCore& core = *impl_->core;
  core.stopping = true;
  // Must not run on an I/O thread: it waits for work queued there.
  if (impl_->listener) impl_->listener->Stop();
  impl_->listener.reset();
  for (const auto& connection : core.table.Snapshot()) {
    connection->worker().Post([connection] { connection->CloseNow(ECONNABORTED); });
  }
  core.WaitUntilNoConnections();
  for (SSL_CTX* context : core.options.tls_contexts) SSL_CTX_free(context);
}

platform::Status HttpServer::Start(const std::string& address, uint16_t port) {
  if (impl_->listener) return platform::Status::Failed(0, "server already started");
  SocketAddress endpoint;
  socklen_t endpoint_length = 0;
  if (!platform::ParseSocketAddress(address, port, endpoint, endpoint_length)) {
    return platform::Status::Failed(0, "invalid listening address " + address);
  }
  EnsureIoThreads();
  std::vector<platform::UniqueFd> sockets;
  sockets.emplace_back(::socket(endpoint.storage.any.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = sockets.front().get();
  int one = 1;
  SocketAddress bound;
  socklen_t bound_length = sizeof bound.storage;
  // Without SO_REUSEPORT the bind fails on a port that anyone holds (a reuse-port group included).
  // Accepted sockets inherit TCP_NODELAY from the listening socket: no call per connection.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      ::bind(fd, &endpoint.storage.any, endpoint_length) != 0 ||
      ::getsockname(fd, &bound.storage.any, &bound_length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return platform::Status::FromErrno();  // the system's text alone
  }
  std::string ignored;
  bound.ToText(ignored, impl_->listen_port);
  const HttpServerOptions& options = impl_->core->options;
  auto shortest = std::min({options.header_timeout, options.idle_timeout, options.release_delay});
  for (size_t i = 0; i < IoWorkerCount(); ++i) IoWorkerAt(i).LowerSweepPeriod(shortest / 4);
  impl_->listener = std::make_shared<Listener>(impl_->core, std::move(sockets));
  if (options.accept_on_start) StartAccepting();
  return platform::Status();
}

void HttpServer::StartAccepting() {
  if (impl_->listener) impl_->listener->StartAccepting();
}

uint16_t HttpServer::GetListenPort() const { return impl_->listen_port; }

bool HttpServer::IsTls() const { return !impl_->core->options.tls_contexts.empty(); }

uint32_t HttpServer::GetConnectionCount() const { return impl_->core->connection_count.load(); }

std::shared_ptr<void> HttpServer::GetConnectionExtra(ConnId id) const {
  // The reference aliases the connection: the object lives in the connection's block.
  Connection* current = impl_->InEvent(id);
  std::shared_ptr<Connection> connection = current ? current->shared_from_this() : impl_->Find(id);
  void* extra = connection ? connection->Extra() : nullptr;
  if (!extra || !connection->ExtraAttached()) return nullptr;
  return std::shared_ptr<void>(std::move(connection), extra);
}

bool HttpServer::DetachConnectionExtra(ConnId id) {
  return impl_->WithConnection(id, [](Connection* connection) {
    if (!connection) return false;
    connection->DetachExtra();
    return true;
  });
}

uint64_t HttpServer::GetUnsentBytes(ConnId id) const {
  return impl_->WithConnection(id, [](Connection* connection) { return connection ? connection->UnsentBytes() : 0; });
}

bool HttpServer::Send(ConnId id, OutgoingMessage message) {
  return impl_->WithConnection(id, [&](Connection* connection) {
    if (!connection) return false;
    if (auto* bytes = std::get_if<std::string>(&message.body)) return QueueBytes(*connection, message.head, *bytes);
    if (auto* shared = std::get_if<std::shared_ptr<const std::string>>(&message.body)) {
      return QueueSharedBytes(*connection, message.head, std::move(*shared));
    }
    return QueueFileRange(*connection, message.head, std::get<FileRange>(message.body));
  });
}

bool HttpServer::ResumeReading(ConnId id) {
  return impl_->WithConnection(id, [](Connection* connection) { return connection && connection->ResumeReading(); });
}

bool HttpServer::Release(ConnId id) {
  return impl_->WithConnection(id, [](Connection* connection) { return connection && connection->Release(); });
}

bool HttpServer::GetRemoteAddress(ConnId id, std::string& address, uint16_t& port) const {
  return impl_->WithConnection(
      id, [&](Connection* connection) { return connection && connection->remote_address().ToText(address, port); });
}

bool HttpServer::GetLocalAddress(ConnId id, std::string& address, uint16_t& port) const {
  return impl_->WithConnection(id, [&](Connection* connection) {
    SocketAddress local;
    return connection && connection->LocalAddress(local) && local.ToText(address, port);
  });
}

}  // namespace kovra::net
