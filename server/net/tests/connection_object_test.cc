// The server user's object of each connection: made in the connection's block before OnAccept,
// handed to any thread, and ended once, after the last holder has let go of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "server/net/http_server.h"
#include "server/net/tests/net_test_support.h"

namespace kovra::net {
namespace {

using testing::Answer;
using testing::ConnectTo;
using testing::HeadStart;
using testing::ReadResponse;
using testing::RecordingListener;
using testing::SendAll;
using testing::WaitUntil;

// Aligned beyond what the allocator gives by default, so the object's place is computed, not given.
struct alignas(64) Tracked {
  static inline std::atomic<int> constructed{0};
  static inline std::atomic<int> destroyed{0};
  Tracked() { constructed.fetch_add(1); }
  ~Tracked() { destroyed.fetch_add(1); }
  int state = 7;
  ConnId filled_by = 0;
};

TEST(ConnectionObjectTest, MadeBeforeAcceptSharedAcrossThreadsAndEndedAfterTheLastHolder) {
  RecordingListener listener;
  std::atomic<void*> at_accept{nullptr};
  std::atomic<ConnId> accepted{0};
  listener.on_accept = [&](HttpServer& server, ConnId id) {
    std::shared_ptr<void> object = server.GetConnectionExtra(id);
    auto* tracked = static_cast<Tracked*>(object.get());
    if (tracked && tracked->state == 7 && Tracked::constructed.load() == 1) tracked->filled_by = id;
    at_accept = object.get();
    accepted = id;
    return EventResult::kOk;
  };
  listener.on_message_complete = [](HttpServer& server, ConnId id) {
    server.Send(id, Answer(200, "OK"));
    server.ResumeReading(id);
  };
  HttpServerOptions options;
  options.connection_object = ConnectionObjectTypeOf<Tracked>();
  auto server = std::make_unique<HttpServer>(listener, options);
  ASSERT_TRUE(server->Start("127.0.0.1", 0).ok());

  int client = ConnectTo(server->GetListenPort());
  ASSERT_TRUE(SendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(ReadResponse(client), HeadStart("200 OK") + "Content-Length: 0\r\n\r\n");
  const ConnId id = accepted.load();
  ASSERT_NE(id, 0u);

  // This thread is not the connection's: it gets the object OnAccept filled in.
  std::shared_ptr<void> held = server->GetConnectionExtra(id);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held.get(), at_accept.load());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(held.get()) % alignof(Tracked), 0u);
  EXPECT_EQ(static_cast<Tracked*>(held.get())->filled_by, id);

  // Detached: no longer handed out, while the reference already given stays good.
  EXPECT_TRUE(server->DetachConnectionExtra(id));
  EXPECT_EQ(server->GetConnectionExtra(id), nullptr);

  ::close(client);
  ASSERT_TRUE(listener.WaitForCount("close", 1));
  ASSERT_TRUE(WaitUntil([&] { return server->GetConnectionCount() == 0; }));
  EXPECT_FALSE(server->DetachConnectionExtra(id));  // the ID is dead
  EXPECT_EQ(Tracked::destroyed.load(), 0);
  EXPECT_EQ(static_cast<Tracked*>(held.get())->state, 7);

  held.reset();
  EXPECT_TRUE(WaitUntil([] { return Tracked::destroyed.load() == 1; }));
  server.reset();
  EXPECT_EQ(Tracked::constructed.load(), 1);
  EXPECT_EQ(Tracked::destroyed.load(), 1);
}

TEST(ConnectionObjectTest, NoneWithoutADeclaredType) {
  RecordingListener listener;
  // -1 until OnAccept has asked: the listener records the event before it calls the callback.
  std::atomic<int> got_object{-1};
  listener.on_accept = [&](HttpServer& server, ConnId id) {
    got_object = server.GetConnectionExtra(id) != nullptr ? 1 : 0;
    return EventResult::kOk;
  };
  HttpServer server(listener, HttpServerOptions{});
  ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());
  int client = ConnectTo(server.GetListenPort());
  ASSERT_TRUE(WaitUntil([&] { return got_object.load() != -1; }));
  EXPECT_EQ(got_object.load(), 0);
  ::close(client);
  EXPECT_TRUE(listener.WaitForCount("close", 1));
}

}  // namespace
}  // namespace kovra::net
