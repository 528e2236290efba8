#include "plugins/fastcgi/exchange_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace kovra::plugins::fastcgi {
namespace {

constexpr int kEventsPerWait = 64;
// The longest wait of the loop. A task carried meanwhile wakes the loop only when its deadline comes
// sooner, so exchanges with the usual deadline of a minute never need a wake-up.
constexpr std::chrono::seconds kLongestWait{1};

int64_t Ticks(LoopTask::Clock::time_point time) { return time.time_since_epoch().count(); }

}  // namespace

uint64_t LoopTask::NextId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

ExchangeLoop& ExchangeLoop::Shared() {
  static auto* loop = new ExchangeLoop;  // never destroyed: exchanges may still run at exit
  return *loop;
}

ExchangeLoop::ExchangeLoop()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!epoll_.valid() || !wake_.valid()) {
    ready_ = platform::Status::FromErrno("the exchange loop");
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
    ready_ = platform::Status::FromErrno("the exchange loop");
    return;
  }
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::system_error& error) {
    ready_ = platform::Status::Failed(error.code().value(), "the exchange loop");
  }
}

std::pair<std::unique_ptr<LoopTask>, platform::Status> ExchangeLoop::Carry(std::unique_ptr<LoopTask> task) {
  if (!ready_.ok()) return {std::move(task), ready_};
  LoopTask* const raw = task.release();
  const int fd = raw->fd();
  const int64_t deadline = Ticks(raw->deadline());
  // On the list before the watch: the loop takes the list after every wait, so it knows the task
  // before it handles any event of its socket. After the push the task is the loop's.
  raw->next_carried_ = carried_.load(std::memory_order_relaxed);
  while (!carried_.compare_exchange_weak(raw->next_carried_, raw, std::memory_order_seq_cst)) {
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = raw;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    raw->watch_error_.store(errno != 0 ? errno : ENOMEM, std::memory_order_relaxed);
    raw->watch_settled_.store(true, std::memory_order_release);  // the task is not touched after this
    unwatched_.fetch_add(1, std::memory_order_release);
    Wake();
    return {nullptr, platform::Status()};
  }
  raw->watch_settled_.store(true, std::memory_order_release);  // the task is not touched after this
  // Pairs with Run's store of wakes_at_ before its look at the list: either the loop sees this task
  // before it sleeps, or this thread sees the time it sleeps until.
  if (deadline < wakes_at_.load(std::memory_order_seq_cst)) Wake();
  return {nullptr, platform::Status()};
}

void ExchangeLoop::Resume(uint64_t task_id) noexcept {
  auto* note = new (std::nothrow) ResumeNote{task_id, nullptr};
  if (note == nullptr) {
    resume_lost_.store(true, std::memory_order_release);
  } else {
    note->next = resumed_.load(std::memory_order_relaxed);
    while (!resumed_.compare_exchange_weak(note->next, note, std::memory_order_release)) {
    }
  }
  Wake();
}

void ExchangeLoop::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
}

bool ExchangeLoop::TakeCarried() {
  LoopTask* task = carried_.exchange(nullptr, std::memory_order_seq_cst);
  const bool any = task != nullptr;
  for (; task != nullptr; task = task->next_carried_) {
    task->filed_deadline_ = task->deadline();
    deadlines_.emplace(task->filed_deadline_, task);
    tasks_.emplace(task->id_, task);
  }
  return any;
}

void ExchangeLoop::Drop(LoopTask* task) {
  deadlines_.erase({task->filed_deadline_, task});
  tasks_.erase(task->id_);
  // An event can end a task while Carry is between its watch and the mark after it: a moment.
  while (!task->watch_settled_.load(std::memory_order_acquire)) std::this_thread::yield();
  // While the socket is still open, so that the number names it and no other; after this no event
  // of it can come, whoever else holds a copy of the descriptor.
  if (task->watch_error_.load(std::memory_order_relaxed) == 0) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, task->fd(), nullptr);
  }
  delete task;
}

// A failed watch is counted after its task went on the list, so a task counted is filed by now or
// at the next round's start; the count goes down only by the tasks found.
void ExchangeLoop::EndUnwatched() {
  int found = 0;
  for (auto entry = deadlines_.begin(); entry != deadlines_.end();) {
    LoopTask* task = (entry++)->second;
    const int error_number = task->watch_error_.load(std::memory_order_relaxed);
    if (error_number == 0 || !task->watch_settled_.load(std::memory_order_acquire)) continue;
    ++found;
    task->OnUnwatched(platform::Status::Failed(error_number, "watch the back end's socket"));
    Drop(task);
  }
  unwatched_.fetch_sub(found, std::memory_order_relaxed);
}

void ExchangeLoop::TakeResumed() {
  ResumeNote* note = resumed_.exchange(nullptr, std::memory_order_acquire);
  while (note != nullptr) {
    // A resume may come for a task that has ended meanwhile: its number is not found.
    if (const auto found = tasks_.find(note->task_id); found != tasks_.end()) GiveTurn(found->second);
    delete std::exchange(note, note->next);
  }
  if (resume_lost_.exchange(false, std::memory_order_acquire)) {
    for (const auto& [id, task] : tasks_) GiveTurn(task);
  }
}

void ExchangeLoop::GiveTurn(LoopTask* task) {
  if (task->turn_due_) return;
  task->turn_due_ = true;
  turns_.push_back(task->id_);
}

void ExchangeLoop::RunTurns() {
  std::vector<uint64_t> due;
  due.swap(turns_);
  for (const uint64_t id : due) {
    const auto found = tasks_.find(id);
    if (found == tasks_.end()) continue;
    LoopTask* task = found->second;
    task->turn_due_ = false;
    Settle(task, task->OnContinue());
  }
}

void ExchangeLoop::Settle(LoopTask* task, bool over) {
  if (over) {
    Drop(task);
    return;
  }
  if (task->wants_turn_) {
    task->wants_turn_ = false;
    GiveTurn(task);
  }
}

// Until the first deadline, at most kLongestWait; rounded up, so that it has passed on waking.
LoopTask::Clock::time_point ExchangeLoop::WakeTime(LoopTask::Clock::time_point now) const {
  const LoopTask::Clock::time_point latest = now + kLongestWait;
  return deadlines_.empty() || deadlines_.begin()->first > latest ? latest : deadlines_.begin()->first;
}

void ExchangeLoop::Run() {
  pthread_setname_np(pthread_self(), "kovra-fastcgi");
  epoll_event events[kEventsPerWait];
  for (;;) {
    TakeCarried();
    if (unwatched_.load(std::memory_order_acquire) != 0) EndUnwatched();
    const LoopTask::Clock::time_point before = LoopTask::Clock::now();
    const LoopTask::Clock::time_point wake_time = WakeTime(before);
    wakes_at_.store(Ticks(wake_time), std::memory_order_seq_cst);
    // A task carried after the list was taken, whose deadline the wait would pass over.
    const bool more = TakeCarried() || unwatched_.load(std::memory_order_acquire) != 0 || !turns_.empty();
    const int wait =
        more || wake_time <= before
            ? 0
            : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake_time - before).count());
    const int count = epoll_wait(epoll_.get(), events, kEventsPerWait, wait);
    wakes_at_.store(INT64_MIN, std::memory_order_relaxed);  // awake: nobody needs to wake it
    TakeCarried();  // before any event: every task reported is filed
    if (unwatched_.load(std::memory_order_acquire) != 0) EndUnwatched();
    for (int i = 0; i < count; ++i) {
      auto* task = static_cast<LoopTask*>(events[i].data.ptr);
      if (task == nullptr) {
        uint64_t drained;
        [[maybe_unused]] const ssize_t read_bytes = read(wake_.get(), &drained, sizeof drained);
        continue;
      }
      // Only this thread ends tasks, and a task's socket is reported once a round.
      Settle(task, task->OnReady(events[i].events));
    }
    TakeResumed();
    RunTurns();
    // Deadlines that passed; one that moved later is filed again under its new time.
    const LoopTask::Clock::time_point now = LoopTask::Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      LoopTask* due = deadlines_.begin()->second;
      // A task whose watch Carry is still making is not ended under it: it is looked at again soon.
      const LoopTask::Clock::time_point moved =
          due->watch_settled_.load(std::memory_order_acquire) ? due->deadline() : now + std::chrono::milliseconds(1);
      if (moved > now) {
        deadlines_.erase(deadlines_.begin());
        due->filed_deadline_ = moved;
        deadlines_.emplace(moved, due);
        continue;
      }
      due->OnDeadline();
      Drop(due);
    }
  }
}

}  // namespace kovra::plugins::fastcgi
