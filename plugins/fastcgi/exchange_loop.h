// The plug-in's own thread that waits on every back-end connection at once, so that a request does
// not hold a thread of its own while its back end works: one epoll loop, with a deadline per socket.
//
// Turns: each round of the loop handles the events of one wait, then once each task that asked for
// another turn (it stopped with work left, so that one busy exchange cannot hold the others) or that
// was resumed from another thread (the host has room for an answer again). A task with a turn due
// makes the next wait return at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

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
  // The turn the task asked for (ContinueNextTurn), or a resume (ExchangeLoop::Resume). True when
  // the task is over. Also called now and then without either; it then finds nothing to do.
  virtual bool OnContinue() = 0;

  // The task's number, unique in the process for its life, by which other threads resume it.
  uint64_t id() const { return id_; }

 protected:
  // From OnReady or OnContinue: the task stopped with work left, and continues with OnContinue after
  // the other tasks ready in this round.
  void ContinueNextTurn() { wants_turn_ = true; }

 private:
  friend class ExchangeLoop;
  static uint64_t NextId();
  const uint64_t id_ = NextId();
  bool wants_turn_ = false;              // the loop thread's own
  bool turn_due_ = false;                // on the loop's list of turns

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

  // From any thread, without waiting: the task of that number gets a turn soon (OnContinue), if it is
  // still there.
  void Resume(uint64_t task_id) noexcept;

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
  // Gives the tasks resumed since the last call a turn.
  void TakeResumed();
  void GiveTurn(LoopTask* task);
  // Runs the turns due at the start of the call; tasks that ask for another go to the next round.
  void RunTurns();
  // After OnReady or OnContinue: ends the task, or gives it the turn it asked for.
  void Settle(LoopTask* task, bool over);

  struct ResumeNote {
    uint64_t task_id;
    ResumeNote* next;
  };

  platform::Status ready_;  // whether the loop could be made
  platform::UniqueFd epoll_;
  platform::UniqueFd wake_;  // an eventfd: a deadline before the loop's wake-up, or a failed watch
  std::atomic<LoopTask*> carried_{nullptr};
  // When the loop wakes by itself (steady clock ticks; the lowest value while it is awake), for Carry
  // to decide on a wake-up.
  std::atomic<int64_t> wakes_at_{INT64_MIN};
  std::atomic<int> unwatched_{0};
  // Resumes from other threads, and whether one was lost for want of memory (every task then gets a
  // turn).
  std::atomic<ResumeNote*> resumed_{nullptr};
  std::atomic<bool> resume_lost_{false};
  // The loop thread's own:
  Deadlines deadlines_;
  std::unordered_map<uint64_t, LoopTask*> tasks_;  // by number, for resumes
  std::vector<uint64_t> turns_;                    // tasks due a turn, by number (one may end first)
};

}  // namespace kovra::plugins::fastcgi
