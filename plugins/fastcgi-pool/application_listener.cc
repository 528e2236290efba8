#include "plugins/fastcgi-pool/application_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kovra::plugins::pool {
namespace {

// The lock is given up after this many connections, so that a flood of them cannot keep a keeper
// from holding the socket.
constexpr int kConnectionsPerPass = 64;
// Out of descriptors or memory: the connections wait in the queue for this long rather than the
// acceptor spinning on them.
constexpr int kPauseAfterAcceptFailureMs = 100;

platform::Status SetBlocking(int socket, bool blocking) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return platform::Status::FromErrno("fcntl");
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (wanted != flags && fcntl(socket, F_SETFL, wanted) != 0) return platform::Status::FromErrno("fcntl");
  return platform::Status();
}

// An accept that failed for the connection only (it went away, or its network did): the next one
// is taken at once.
bool ConnectionsOwnFailure(int error_number) {
  switch (error_number) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPERM:  // a firewall rule refused it
      return true;
    default:
      return false;
  }
}

}  // namespace

ApplicationListener::ApplicationListener(int listen_socket) : listen_socket_(listen_socket) {}

ApplicationListener::~ApplicationListener() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  nobody_holds_.notify_all();
  if (stop_event_.valid()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stop_event_.get(), &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
}

platform::Status ApplicationListener::StartAcceptor() {
  std::lock_guard<std::mutex> guard(mutex_);
  // The program shares the socket's blocking mode; the acceptor must never block with the lock held,
  // and a program is started only after Hold has made it blocking again.
  if (holders_ == 0) {
    if (platform::Status made = SetBlocking(listen_socket_, false); !made.ok()) return made;
    answering_ = true;
  }
  stop_event_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop_event_.valid()) return platform::Status::FromErrno("eventfd");
  try {
    acceptor_ = std::thread([this] { RunAcceptor(); });
  } catch (const std::system_error& error) {
    return platform::Status::Failed(error.code().value(), "thread");
  }
  return platform::Status();
}

platform::StatusOr<int> ApplicationListener::Hold() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (holders_ == 0) {
    // Under the lock the acceptor is not inside an accept, and it takes nothing once holders_ is
    // counted: whatever comes from now is the program's.
    if (platform::Status made = SetBlocking(listen_socket_, true); !made.ok()) return made;
    answering_ = false;
  }
  ++holders_;
  return listen_socket_;
}

void ApplicationListener::Release() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (holders_ == 0 || --holders_ > 0) return;
    // Should this fail the acceptor would block: it then leaves the connections in the queue.
    answering_ = SetBlocking(listen_socket_, false).ok();
  }
  nobody_holds_.notify_all();
}

void ApplicationListener::RunAcceptor() {
  pthread_setname_np(pthread_self(), "kovra-fpm-door");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    nobody_holds_.wait(lock, [this] { return stopping_ || (holders_ == 0 && answering_); });
    if (stopping_) return;
    lock.unlock();
    // A keeper may hold the socket by the time a connection comes: what to do with it is decided
    // under the lock, which Hold takes too.
    pollfd watched[2] = {{listen_socket_, POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
    const int ready = poll(watched, 2, -1);
    lock.lock();
    if (stopping_) return;
    if (ready <= 0 || (watched[0].revents & POLLIN) == 0 || holders_ != 0 || !answering_) continue;
    if (!AnswerWaitingConnections()) {
      lock.unlock();
      pollfd stop{stop_event_.get(), POLLIN, 0};
      poll(&stop, 1, kPauseAfterAcceptFailureMs);
      lock.lock();
    }
  }
}

bool ApplicationListener::AnswerWaitingConnections() {
  for (int taken = 0; taken < kConnectionsPerPass;) {
    const int connection = accept4(listen_socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      // A reset: the client's line always reads the same, whether its request had gone out or not,
      // and the pool keeps no closed connection waiting out its time.
      const linger reset{1, 0};
      setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(connection);
      ++taken;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (!ConnectionsOwnFailure(errno)) return false;
  }
  return true;
}

}  // namespace kovra::plugins::pool
