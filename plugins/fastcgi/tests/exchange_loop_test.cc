#include "plugins/fastcgi/exchange_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace kovra::plugins::fastcgi {
namespace {

using namespace std::chrono_literals;

// A task over at its first readable event; it tells when it gets one and when it is destroyed.
class ReadOnceTask final : public LoopTask {
 public:
  ReadOnceTask(platform::UniqueFd socket, std::atomic<int>& events, std::atomic<bool>& destroyed)
      : socket_(std::move(socket)), events_(events), destroyed_(destroyed) {}
  ~ReadOnceTask() override { destroyed_.store(true); }

  int fd() const override { return socket_.get(); }
  Clock::time_point deadline() const override { return Clock::now() + 1h; }
  bool OnReady(uint32_t) override {
    char drained[64];
    while (recv(socket_.get(), drained, sizeof drained, MSG_DONTWAIT) > 0) {
    }
    events_.fetch_add(1);
    return true;
  }
  void OnDeadline() override {}
  void OnUnwatched(const platform::Status&) override {}
  bool OnContinue() override { return false; }

 private:
  platform::UniqueFd socket_;
  std::atomic<int>& events_;
  std::atomic<bool>& destroyed_;
};

struct SocketPair {
  SocketPair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    task_end.reset(ends[0]);
    peer.reset(ends[1]);
  }
  platform::UniqueFd task_end;
  platform::UniqueFd peer;
};

bool WaitFor(const std::atomic<bool>& flag) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (flag.load()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void Poke(const platform::UniqueFd& peer) { ASSERT_EQ(send(peer.get(), "x", 1, MSG_NOSIGNAL), 1); }

// A program being started holds a copy of every descriptor until it executes; the copy here stands
// for it. Events of the socket after its task was destroyed must not reach the task (under the
// sanitizers a use after free ends the test program).
TEST(ExchangeLoopTest, NoEventReachesATaskWhoseSocketOutlivesItInACopy) {
  SocketPair first;
  const platform::UniqueFd childs_copy(dup(first.task_end.get()));
  ASSERT_TRUE(childs_copy.valid());
  std::atomic<int> first_events{0};
  std::atomic<bool> first_destroyed{false};
  auto [refused, why] = ExchangeLoop::Shared().Carry(
      std::make_unique<ReadOnceTask>(std::move(first.task_end), first_events, first_destroyed));
  ASSERT_EQ(refused, nullptr) << why.SystemText();
  Poke(first.peer);
  ASSERT_TRUE(WaitFor(first_destroyed));

  // More events on the copy's socket, then a second task whose event comes after them: once that one
  // is handled, the loop has been through whatever the first socket brought.
  for (int round = 0; round < 3; ++round) {
    Poke(first.peer);
    std::this_thread::sleep_for(5ms);
  }
  SocketPair second;
  std::atomic<int> second_events{0};
  std::atomic<bool> second_destroyed{false};
  auto [second_refused, second_why] = ExchangeLoop::Shared().Carry(
      std::make_unique<ReadOnceTask>(std::move(second.task_end), second_events, second_destroyed));
  ASSERT_EQ(second_refused, nullptr) << second_why.SystemText();
  Poke(second.peer);
  ASSERT_TRUE(WaitFor(second_destroyed));
  EXPECT_EQ(first_events.load(), 1);
  EXPECT_EQ(second_events.load(), 1);
}

}  // namespace
}  // namespace kovra::plugins::fastcgi
