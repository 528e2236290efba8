// The plug-in's own thread that waits on every back-end connection at once, so that a request does
// not hold a thread of its own while its back end works: one epoll loop, with a deadline per socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace kovra::plugins::fastcgi {

// One socket's business in the loop. Every call comes from the loop's thread; the loop owns the task.
class LoopTask {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~LoopTask() = default;
  virtual int fd() const = 0;
  // May move later while the task runs (time spent waiting on the client is not the back end's).
  virtual Clock::time_point deadline() const = 0;
  // The socket is readable or writable (epoll event bits, edge-triggered). True when the task is over.
  virtual bool OnReady(uint32_t events) = 0;
  // The deadline passed; the task is over after this.
  virtual void OnDeadline() = 0;
  // A task closes its socket when it is over (OnReady's true, OnDeadline), at the latest when destroyed.
};

class ExchangeLoop {
 public:
  // The loop of the process, its thread started at the first call.
  static ExchangeLoop& Shared();

  // From any thread: the loop takes the task and watches its socket from now on. A failure (no
  // loop, no memory for the watch) gives the task back untouched, with the reason.
  std::pair<std::unique_ptr<LoopTask>, platform::Status> Carry(std::unique_ptr<LoopTask> task);

 private:
  ExchangeLoop();
  void Run();
  // Ends a task of the loop: no longer watched, and destroyed.
  void Drop(LoopTask* task);
  int WaitMilliseconds(LoopTask::Clock::time_point now);

  platform::Status ready_;  // whether the loop could be made
  platform::UniqueFd epoll_;
  platform::UniqueFd wake_;  // an eventfd: a task whose deadline comes before the loop's wake-up
  std::mutex mutex_;         // guards the members below
  std::map<LoopTask*, std::pair<std::unique_ptr<LoopTask>, LoopTask::Clock::time_point>> tasks_;
  std::set<std::pair<LoopTask::Clock::time_point, LoopTask*>> deadlines_;
  LoopTask::Clock::time_point wakes_at_ = LoopTask::Clock::time_point::max();
};

}  // namespace kovra::plugins::fastcgi
