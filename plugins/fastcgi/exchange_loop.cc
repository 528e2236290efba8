#include "plugins/fastcgi/exchange_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kovra::plugins::fastcgi {
namespace {

constexpr int kEventsPerWait = 64;

}  // namespace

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
  LoopTask* const raw = task.get();
  const LoopTask::Clock::time_point deadline = raw->deadline();
  bool wake = false;
  {
    // Under the lock until the watch stands: the loop may end the task as soon as it sees it.
    std::lock_guard<std::mutex> guard(mutex_);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = raw;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, raw->fd(), &event) != 0) {
      return {std::move(task), platform::Status::FromErrno("watch the back end's socket")};
    }
    tasks_.emplace(raw, std::make_pair(std::move(task), deadline));
    deadlines_.emplace(deadline, raw);
    wake = deadline < wakes_at_;
  }
  if (wake) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
  }
  return {nullptr, platform::Status()};
}

void ExchangeLoop::Drop(LoopTask* task) {
  std::unique_ptr<LoopTask> owned;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = tasks_.find(task);
    if (found == tasks_.end()) return;
    deadlines_.erase({found->second.second, task});
    owned = std::move(found->second.first);
    tasks_.erase(found);
  }
  // Destroyed outside the lock. Its socket leaves the epoll set when it is closed (a task closes it
  // as it ends): a removal by number here could hit a socket another thread has just opened and added.
}

// Until the first deadline (rounded up, so that it has passed on waking), or without end.
int ExchangeLoop::WaitMilliseconds(LoopTask::Clock::time_point now) {
  std::lock_guard<std::mutex> guard(mutex_);
  wakes_at_ = deadlines_.empty() ? LoopTask::Clock::time_point::max() : deadlines_.begin()->first;
  if (deadlines_.empty()) return -1;
  if (wakes_at_ <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakes_at_ - now).count();
  return left > 3600000 ? 3600000 : static_cast<int>(left);
}

void ExchangeLoop::Run() {
  pthread_setname_np(pthread_self(), "kovra-fastcgi");
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int count = epoll_wait(epoll_.get(), events, kEventsPerWait, WaitMilliseconds(LoopTask::Clock::now()));
    for (int i = 0; i < count; ++i) {
      auto* task = static_cast<LoopTask*>(events[i].data.ptr);
      if (task == nullptr) {
        uint64_t drained;
        [[maybe_unused]] const ssize_t read_bytes = read(wake_.get(), &drained, sizeof drained);
        continue;
      }
      // Only this thread ends tasks, so one seen in this round is still there.
      if (task->OnReady(events[i].events)) Drop(task);
    }
    // Deadlines that passed; one that moved later is filed again under its new time.
    const LoopTask::Clock::time_point now = LoopTask::Clock::now();
    for (;;) {
      LoopTask* due = nullptr;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (deadlines_.empty() || deadlines_.begin()->first > now) break;
        due = deadlines_.begin()->second;
        const LoopTask::Clock::time_point moved = due->deadline();
        if (moved > now) {
          deadlines_.erase(deadlines_.begin());
          deadlines_.emplace(moved, due);
          tasks_.at(due).second = moved;
          continue;
        }
      }
      due->OnDeadline();
      Drop(due);
    }
  }
}

}  // namespace kovra::plugins::fastcgi
