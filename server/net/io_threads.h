// The I/O threads shared by every HttpServer: one event loop per thread, each with the scratch read
// buffer and the timeout sweep of the connections it owns.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kovra::net {

class Connection;

// Milliseconds of the monotonic clock; the unit of every connection time stamp.
int64_t MonotonicMilliseconds();

// One event loop and everything that belongs to its thread. Members marked "own thread" are touched
// only by code running on this worker's thread.
class IoWorker {
 public:
  static constexpr size_t kReadBufferSize = 64 * 1024;

  IoWorker();
  IoWorker(const IoWorker&) = delete;
  IoWorker& operator=(const IoWorker&) = delete;

  asio::io_context& context() { return context_; }
  bool IsCurrentThread() const;

  // Own thread: scratch memory for reads. Only bytes left over after a paused request are copied out
  // of it, so idle connections hold no read buffer.
  char* read_buffer() { return read_buffer_.get(); }

  // Own thread: the connections whose timeouts this worker checks.
  void AddConnection(Connection* connection);
  void RemoveConnection(Connection* connection);

  // Any thread: shortens the sweep interval so that tiny timeouts are honoured reasonably closely.
  void LowerSweepPeriod(std::chrono::milliseconds period);

  void Run();

 private:
  void ArmSweep();
  void Sweep();

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
  asio::steady_timer sweep_timer_;
  std::atomic<int64_t> sweep_period_ms_{1000};
  std::unique_ptr<char[]> read_buffer_;
  Connection* first_connection_ = nullptr;  // own thread
};

// Starts the default number of threads when StartIoThreads has not run yet.
void EnsureIoThreads();
// The next worker in round-robin order; the threads must be running.
IoWorker& NextIoWorker();
// Every worker (for sweep tuning); empty before the threads start.
size_t IoWorkerCount();
IoWorker& IoWorkerAt(size_t index);
// The worker whose thread is the calling thread, or nullptr.
IoWorker* CurrentIoWorker();

}  // namespace kovra::net
