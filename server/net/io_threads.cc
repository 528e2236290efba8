#include "server/net/io_threads.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/net/connection.h"
#include "server/net/http_server.h"

namespace kovra::net {
namespace {

thread_local IoWorker* current_worker = nullptr;

// Created once and never destroyed: the threads run until the process ends.
struct IoThreadPool {
  std::vector<std::unique_ptr<IoWorker>> workers;
  std::atomic<size_t> next{0};
};

std::once_flag pool_once;
std::atomic<IoThreadPool*> pool{nullptr};

void StartPool(unsigned thread_count) {
  if (thread_count == 0) thread_count = std::max(1u, std::thread::hardware_concurrency());
  auto* created = new IoThreadPool;
  for (unsigned i = 0; i < thread_count; ++i) created->workers.push_back(std::make_unique<IoWorker>());
  for (unsigned i = 0; i < thread_count; ++i) {
    IoWorker* worker = created->workers[i].get();
    std::thread([worker, i] {
      // A write to a peer that has gone must fail with EPIPE, not end the process: sendfile and
      // OpenSSL's socket writes cannot pass MSG_NOSIGNAL.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      std::string name = "kovra-io-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      worker->Run();
    }).detach();
  }
  pool.store(created, std::memory_order_release);
}

}  // namespace

int64_t MonotonicMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

IoWorker::IoWorker()
    : work_guard_(asio::make_work_guard(context_)),
      sweep_timer_(context_),
      read_buffer_(new char[kReadBufferSize]) {}

bool IoWorker::IsCurrentThread() const { return current_worker == this; }

void IoWorker::Run() {
  current_worker = this;
  ArmSweep();
  for (;;) {
    context_.run();
    context_.restart();
  }
}

void IoWorker::AddConnection(Connection* connection) {
  connection->sweep_prev_ = nullptr;
  connection->sweep_next_ = first_connection_;
  if (first_connection_) first_connection_->sweep_prev_ = connection;
  first_connection_ = connection;
}

void IoWorker::RemoveConnection(Connection* connection) {
  if (connection->sweep_prev_) {
    connection->sweep_prev_->sweep_next_ = connection->sweep_next_;
  } else if (first_connection_ == connection) {
    first_connection_ = connection->sweep_next_;
  }
  if (connection->sweep_next_) connection->sweep_next_->sweep_prev_ = connection->sweep_prev_;
  connection->sweep_prev_ = connection->sweep_next_ = nullptr;
}

void IoWorker::LowerSweepPeriod(std::chrono::milliseconds period) {
  int64_t wanted = std::clamp<int64_t>(period.count(), 5, 1000);
  int64_t current = sweep_period_ms_.load();
  while (wanted < current && !sweep_period_ms_.compare_exchange_weak(current, wanted)) {
  }
  if (wanted < current) asio::post(context_, [this] { ArmSweep(); });
}

void IoWorker::ArmSweep() {
  sweep_timer_.expires_after(std::chrono::milliseconds(sweep_period_ms_.load()));
  sweep_timer_.async_wait([this](const asio::error_code& error) {
    if (error) return;  // cancelled by a re-arm with a shorter period
    Sweep();
    ArmSweep();
  });
}

void IoWorker::Sweep() {
  int64_t now = MonotonicMilliseconds();
  Connection* connection = first_connection_;
  while (connection) {
    // A check may close the connection and unlink it; nothing else leaves the list meanwhile.
    Connection* next = connection->sweep_next_;
    connection->CheckTimeouts(now);
    connection = next;
  }
}

void EnsureIoThreads() { StartIoThreads(0); }

IoWorker& NextIoWorker() {
  IoThreadPool* threads = pool.load(std::memory_order_acquire);
  size_t index = threads->next.fetch_add(1, std::memory_order_relaxed) % threads->workers.size();
  return *threads->workers[index];
}

size_t IoWorkerCount() {
  IoThreadPool* threads = pool.load(std::memory_order_acquire);
  return threads ? threads->workers.size() : 0;
}

IoWorker& IoWorkerAt(size_t index) { return *pool.load(std::memory_order_acquire)->workers[index]; }

IoWorker* CurrentIoWorker() { return current_worker; }

void StartIoThreads(unsigned thread_count) {
  std::call_once(pool_once, [thread_count] { StartPool(thread_count); });
}

}  // namespace kovra::net
