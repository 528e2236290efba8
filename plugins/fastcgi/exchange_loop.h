// The plug-in's own thread that waits on every back-end connection at once, so that a request does
// not hold a thread of its own while its back end works: one epoll loop, with a deadline per socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace kovra::plugins::fastcgi {

// One socket's business in the loop. Every call comes from the loop's thread; the loop owns the task
// from the moment it is carried and destroys it when the task is over.
//
// The socket stays open, under the same descriptor, until the task is destroyed: the loop takes it
// out of its epoll set before it destroys the task. Closing alone would not do it: a program being
// started holds a copy of every descriptor until it executes, and the registration lives as long as
// any copy, so a later event would name a task that is gone. A task therefore never closes its
// socket itself (it may shut it down); its destructor closes it.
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
  // The socket could not be watched (no memory for the watch); the task is over after this.
  virtual void OnUnwatched(const platform::Status& why) = 0;

 private:
  friend class ExchangeLoop;
  LoopTask* next_carried_ = nullptr;    // the list of tasks carried since the loop last took them
  std::atomic<int> watch_error_{0};     // set by Carry when the watch failed
  std::atomic<bool> watch_settled_{false};  // Carry is done with the task: the loop may end it
  Clock::time_point filed_deadline_{};  // the time the loop filed the task under
};

class ExchangeLoop {
 public:
  // The loop of the process, its thread started at the first call.
  static ExchangeLoop& Shared();

  // From any thread, without a lock the loop holds: the loop takes the task and watches its socket.
  // Without a loop (no thread, no epoll) the task is given back with the reason.
  std::pair<std::unique_ptr<LoopTask>, platform::Status> Carry(std::unique_ptr<LoopTask> task);

 private:
  using Deadlines = std::set<std::pair<LoopTask::Clock::time_point, LoopTask*>>;

  ExchangeLoop();
  void Run();
  void Wake();
  // Files the tasks carried since the last call under their deadlines; true when any came.
  bool TakeCarried();
  // Ends a task: no longer filed, its socket out of the epoll set, and destroyed.
  void Drop(LoopTask* task);
  // Tasks whose watch failed end with their reason.
  void EndUnwatched();
  LoopTask::Clock::time_point WakeTime(LoopTask::Clock::time_point now) const;

  platform::Status ready_;  // whether the loop could be made
  platform::UniqueFd epoll_;
  platform::UniqueFd wake_;  // an eventfd: a deadline before the loop's wake-up, or a failed watch
  std::atomic<LoopTask*> carried_{nullptr};
  // When the loop wakes by itself (steady clock ticks; the lowest value while it is awake), for Carry
  // to decide on a wake-up.
  std::atomic<int64_t> wakes_at_{INT64_MIN};
  std::atomic<int> unwatched_{0};
  Deadlines deadlines_;  // the loop thread's own
};

}  // namespace kovra::plugins::fastcgi
