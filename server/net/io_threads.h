// The I/O threads shared by every HttpServer: one epoll loop per thread, each with its task queue,
// the scratch read buffer and the timeout sweep of the connections it owns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace kovra::net {

class Connection;

// Milliseconds of the monotonic clock; the unit of every connection time stamp.
int64_t MonotonicMilliseconds();

// Receives the readiness events of a descriptor registered with an IoWorker.
class IoHandler {
 public:
  virtual void OnIoEvent(uint32_t events) = 0;
  // Called about every sweep period while registered (timeouts).
  virtual void OnSweep(int64_t /*now_ms*/) {}

 protected:
  ~IoHandler() = default;
};

// One event loop and everything that belongs to its thread. Members marked "own thread" are touched
// only by code running on this worker's thread.
class IoWorker {
 public:
  static constexpr size_t kReadBufferSize = 64 * 1024;
  // A queued piece of work: a member function of a connection (kept alive by the task), or any
  // function. The first form is what every request posts, and it needs no allocation.
  struct Task {
    Task() = default;
    template <typename Work, typename = std::enable_if_t<std::is_invocable_v<Work&>>>
    Task(Work&& work) : function(std::forward<Work>(work)) {}  // NOLINT: implicit on purpose
    Task(std::shared_ptr<Connection> target, void (Connection::*member)())
        : connection(std::move(target)), method(member) {}
    void Run();

    std::function<void()> function;
    std::shared_ptr<Connection> connection;
    void (Connection::*method)() = nullptr;
  };

  IoWorker();
  IoWorker(const IoWorker&) = delete;
  IoWorker& operator=(const IoWorker&) = delete;

  bool IsCurrentThread() const;

  // Any thread: runs task on this worker's thread, after the events of the current round. Tasks
  // posted from one thread run in the order of posting.
  void Post(Task task);
  // Own thread: runs task once delay has passed (coarse: checked once per loop round).
  void PostAfter(std::chrono::milliseconds delay, Task task);

  // Own thread: adds fd to the epoll set with events; handler gets them until Unregister. The token
  // names the registration: an event still in flight for a token that was unregistered is dropped,
  // so a handler may be destroyed as soon as the task round after Unregister has run.
  // Failed with epoll's error when it refuses the descriptor; a token is never 0.
  platform::StatusOr<uint64_t> Register(int fd, uint32_t events, IoHandler* handler);
  // Own thread, while fd is still open: takes fd out of the epoll set. Closing it would not be
  // enough: a program being started holds a copy of every descriptor until it executes, and the
  // registration lives as long as any copy.
  void Unregister(uint64_t token, int fd);

  // Own thread: scratch memory for reads. Only bytes left over after a paused request are copied out
  // of it, so idle connections hold no read buffer.
  char* read_buffer() { return read_buffer_.get(); }

  // Own thread: readiness events the current round of the loop brought (0 outside a round). A
  // thread with many is behind, and takes fewer new connections in that round.
  int events_in_round() const { return events_in_round_; }

  // Any thread: shortens the sweep interval so that tiny timeouts are honoured reasonably closely.
  void LowerSweepPeriod(std::chrono::milliseconds period);

  void Run();

 private:
  struct Slot {
    IoHandler* handler = nullptr;
    uint32_t generation = 1;
  };
  struct Timer {
    int64_t due_ms;
    Task task;
  };

  void RunTasks();
  void RunDueTimers(int64_t now_ms);
  int WaitTimeout(int64_t now_ms) const;
  void Sweep();

  const platform::UniqueFd epoll_fd_;
  const platform::UniqueFd wake_fd_;  // eventfd, edge-triggered: wakes a sleeping loop for tasks from other threads
  std::unique_ptr<char[]> read_buffer_;

  // Tasks from other threads.
  std::mutex remote_mutex_;
  std::vector<Task> remote_tasks_;
  std::atomic<bool> remote_pending_{false};
  std::atomic<bool> sleeping_{false};

  // --- own thread ---
  std::vector<Task> local_tasks_;
  std::vector<Timer> timers_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  std::atomic<int64_t> sweep_period_ms_{1000};
  int64_t next_sweep_ms_ = 0;
  int events_in_round_ = 0;
};

// Starts the default number of threads when StartIoThreads has not run yet.
void EnsureIoThreads();
// True on any I/O thread of the process.
bool OnIoThread();
// Every worker; empty before the threads start.
size_t IoWorkerCount();
IoWorker& IoWorkerAt(size_t index);

}  // namespace kovra::net
