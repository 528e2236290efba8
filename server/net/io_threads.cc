#include "server/net/io_threads.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "server/net/connection.h"

namespace kovra::net {
namespace {

constexpr int kEventsPerWait = 256;
constexpr uint32_t kWakeSlot = 0;  // slot index of the wake-up eventfd

thread_local IoWorker* current_worker = nullptr;

// Created once and never destroyed: the threads run until the process ends.
struct IoThreadPool {
  std::vector<std::unique_ptr<IoWorker>> workers;
};

IoThreadHooks thread_hooks;  // set before the threads start, read-only afterwards

std::once_flag pool_once;
std::atomic<IoThreadPool*> pool{nullptr};

void StartPool(unsigned thread_count) {
  if (thread_count == 0) thread_count = std::max(1u, std::thread::hardware_concurrency());
  auto* created = new IoThreadPool;
  for (unsigned i = 0; i < thread_count; ++i) created->workers.push_back(std::make_unique<IoWorker>());
  for (unsigned i = 0; i < thread_count; ++i) {
    IoWorker* worker = created->workers[i].get();
    std::thread([worker, i] {
      // A write to a peer that has gone must fail with EPIPE, not end the process: OpenSSL's socket
      // writes cannot pass MSG_NOSIGNAL.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      std::string name = "kovra-io-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      if (thread_hooks.on_start) thread_hooks.on_start();
      worker->Run();
    }).detach();
  }
  pool.store(created, std::memory_order_release);
}

uint64_t TokenOf(uint32_t index, uint32_t generation) { return uint64_t{generation} << 32 | index; }

// Without its loop the process cannot serve anything; failing here is a start-up fault.
int CreateOrDie(int fd, const char* what) {
  if (fd < 0) {
    std::perror(what);
    std::abort();
  }
  return fd;
}

}  // namespace

int64_t MonotonicMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

IoWorker::IoWorker()
    : epoll_fd_(CreateOrDie(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wake_fd_(CreateOrDie(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")),
      read_buffer_(new char[kReadBufferSize]) {
  slots_.emplace_back();  // kWakeSlot
  epoll_event event{};
  // Edge-triggered: every write to the counter is one wake-up, and nothing ever needs to read it.
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = TokenOf(kWakeSlot, slots_[kWakeSlot].generation);
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &event) != 0) CreateOrDie(-1, "epoll_ctl");
}

void IoWorker::Task::Run() {
  if (method) {
    ((*connection).*method)();
  } else {
    function();
  }
}

bool IoWorker::IsCurrentThread() const { return current_worker == this; }

bool OnIoThread() { return current_worker != nullptr; }

void IoWorker::Post(Task task) {
  if (IsCurrentThread()) {
    local_tasks_.push_back(std::move(task));
    return;
  }
  {
    std::lock_guard lock(remote_mutex_);
    remote_tasks_.push_back(std::move(task));
  }
  // Pairs with Run's store of sleeping_ before its load of remote_pending_: either the loop sees the
  // task before it sleeps, or this thread sees it sleeping and wakes it.
  if (!remote_pending_.exchange(true) && sleeping_.load()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
  }
}

void IoWorker::PostAfter(std::chrono::milliseconds delay, Task task) {
  timers_.push_back(Timer{MonotonicMilliseconds() + delay.count(), std::move(task)});
}

platform::StatusOr<uint64_t> IoWorker::Register(int fd, uint32_t events, IoHandler* handler) {
  uint32_t index;
  if (free_slots_.empty()) {
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    index = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& slot = slots_[index];
  slot.handler = handler;
  uint64_t token = TokenOf(index, slot.generation);
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    const platform::Status refused = platform::Status::FromErrno("add to the epoll set");
    Unregister(token, fd);  // a removal that finds nothing
    return refused;
  }
  return token;
}

void IoWorker::Unregister(uint64_t token, int fd) {
  auto index = static_cast<uint32_t>(token);
  if (token == 0 || index >= slots_.size() || slots_[index].generation != token >> 32) return;
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  Slot& slot = slots_[index];
  slot.handler = nullptr;
  // A new generation turns events still queued for the old registration into strangers.
  if (++slot.generation == 0) slot.generation = 1;
  free_slots_.push_back(index);
}

void IoWorker::LowerSweepPeriod(std::chrono::milliseconds period) {
  int64_t wanted = std::clamp<int64_t>(period.count(), 5, 1000);
  int64_t current = sweep_period_ms_.load();
  while (wanted < current && !sweep_period_ms_.compare_exchange_weak(current, wanted)) {
  }
  if (wanted < current) {
    Post([this] { next_sweep_ms_ = std::min(next_sweep_ms_, MonotonicMilliseconds() + sweep_period_ms_.load()); });
  }
}

void IoWorker::RunTasks() {
  if (remote_pending_.load(std::memory_order_relaxed)) {
    std::vector<Task> remote;
    {
      std::lock_guard lock(remote_mutex_);
      remote.swap(remote_tasks_);
      remote_pending_.store(false);
    }
    for (Task& task : remote) task.Run();
  }
  // Tasks posted by these tasks wait for the next round, after the next events.
  if (!local_tasks_.empty()) {
    std::vector<Task> local;
    local.swap(local_tasks_);
    for (Task& task : local) task.Run();
    // Keep the storage: the own thread posts on every request.
    if (local_tasks_.empty()) {
      local.clear();
      local_tasks_.swap(local);
    }
  }
}

void IoWorker::RunDueTimers(int64_t now_ms) {
  for (size_t i = 0; i < timers_.size();) {
    if (timers_[i].due_ms > now_ms) {
      ++i;
      continue;
    }
    Task task = std::move(timers_[i].task);
    timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
    task.Run();
  }
}

int IoWorker::WaitTimeout(int64_t now_ms) const {
  int64_t due = next_sweep_ms_;
  for (const Timer& timer : timers_) due = std::min(due, timer.due_ms);
  return static_cast<int>(std::clamp<int64_t>(due - now_ms, 0, 1000));
}

void IoWorker::Run() {
  current_worker = this;
  epoll_event events[kEventsPerWait];
  next_sweep_ms_ = MonotonicMilliseconds() + sweep_period_ms_.load();
  void (*on_round_end)() = thread_hooks.on_round_end;
  for (;;) {
    RunTasks();
    if (on_round_end) on_round_end();
    int64_t now = MonotonicMilliseconds();
    int timeout = local_tasks_.empty() ? WaitTimeout(now) : 0;
    if (timeout > 0) {
      sleeping_.store(true);
      if (remote_pending_.load()) timeout = 0;
    }
    int count = ::epoll_wait(epoll_fd_.get(), events, kEventsPerWait, timeout);
    sleeping_.store(false, std::memory_order_relaxed);
    events_in_round_ = count;
    for (int i = 0; i < count; ++i) {
      uint64_t token = events[i].data.u64;
      auto index = static_cast<uint32_t>(token);
      if (index == kWakeSlot || index >= slots_.size()) continue;
      const Slot& slot = slots_[index];
      if (slot.generation != token >> 32 || !slot.handler) continue;
      slot.handler->OnIoEvent(events[i].events);
    }
    events_in_round_ = 0;
    if (count < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = MonotonicMilliseconds();
    if (!timers_.empty()) RunDueTimers(now);
    if (now >= next_sweep_ms_) {
      Sweep();
      next_sweep_ms_ = now + sweep_period_ms_.load();
    }
  }
}

void IoWorker::Sweep() {
  int64_t now = MonotonicMilliseconds();
  // A check may close its connection and free the slot; slots_ itself does not change meanwhile.
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (IoHandler* handler = slots_[i].handler) handler->OnSweep(now);
  }
}

void EnsureIoThreads() { StartIoThreads(0); }

size_t IoWorkerCount() {
  IoThreadPool* threads = pool.load(std::memory_order_acquire);
  return threads ? threads->workers.size() : 0;
}

IoWorker& IoWorkerAt(size_t index) { return *pool.load(std::memory_order_acquire)->workers[index]; }

void SetIoThreadHooks(IoThreadHooks hooks) { thread_hooks = hooks; }

void StartIoThreads(unsigned thread_count) {
  std::call_once(pool_once, [thread_count] { StartPool(thread_count); });
}

}  // namespace kovra::net
