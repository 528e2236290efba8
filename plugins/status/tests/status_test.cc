/*
 * Tests the monitor's counting, rates and resets, the number and page formatting, the shared
 * memory's creation, mode, writer lock and freedom from torn texts, and the plugin's page,
 * snapshot and one-time init. FakeHost stands in for the host's callback table for one request and
 * records every support call and write in order. A FakeListener's address serves as the server
 * word, so connection counts and ports are read from it. MemoryName gives each test its own shared
 * memory name and unlinks it afterwards. OutsideReader maps that memory read-only and reads it
 * back through the sequence protocol.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/plugin_glue.h"
#include "plugins/status/status_monitor.h"
#include "plugins/status/status_plugin.h"
#include "plugins/status/status_shared_memory.h"

namespace kovra::plugins::status {
namespace {

// Plugin tests use this period so the threads never tick during a test; each test calls
// UpdateRates and PublishSnapshot itself.
constexpr std::chrono::hours kNeverTicks{24};

// A listening server as the fake host knows it; its address is the server word.
struct FakeListener {
  std::string port;
  int32_t connections = 0;
};

struct HostCall {
  int32_t code;  // a support code, or -1 for write_client
  uintptr_t param;
  std::string data;
};

// The host of one request (connection 1 of whichever listener the block names).
class FakeHost {
 public:
  std::string request_uri = "/kovra.status";
  std::string request_method = "GET";
  std::vector<HostCall> calls;

  // Only one FakeHost may live at a time: the static callbacks find it through current_, which the
  // constructor sets and the destructor clears.
  explicit FakeHost(FakeListener& listener) {
    current_ = this;
    block_ = {reinterpret_cast<uintptr_t>(&listener), 1, &Variable, nullptr, &Write, &Support};
  }
  ~FakeHost() { current_ = nullptr; }
  PluginRequestBlock* Block() { return &block_; }

  static int32_t Support(uintptr_t server, uintptr_t conn_id, int32_t code, uintptr_t param, const void* data,
                         int32_t length) {
    if (code == SUPPORT_GET_CONNECTION_COUNT) {
      // The plugin must ask for counts with connection 0 and a listener's server word; anything
      // else aborts rather than reading through a wrong pointer.
      if (conn_id != 0 || server == 0) std::abort();
      *reinterpret_cast<int32_t*>(param) = reinterpret_cast<FakeListener*>(server)->connections;
      return 1;
    }
    // Every other support call is recorded in order, with its data copied by length; null data is
    // recorded as an empty string.
    current_->calls.push_back({code, param, data ? std::string(static_cast<const char*>(data), length) : ""});
    return 1;
  }

 private:
  static int32_t Variable(uintptr_t server, uintptr_t conn_id, const char* name, char* buffer) {
    std::string value;
    // Unknown names and wrong connections give an empty value, which is written as just the NUL
    // and reported as 0.
    if (conn_id == 0 && std::strcmp(name, "SERVER_PORT") == 0) value = reinterpret_cast<FakeListener*>(server)->port;
    if (conn_id == 1 && std::strcmp(name, "REQUEST_URI") == 0) value = current_->request_uri;
    if (conn_id == 1 && std::strcmp(name, "REQUEST_METHOD") == 0) value = current_->request_method;
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return value.empty() ? 0 : 1;
  }
  static int32_t Write(uintptr_t, uintptr_t, const void* data, int32_t length) {
    current_->calls.push_back({-1, 0, std::string(static_cast<const char*>(data), length)});
    return 1;
  }

  static inline FakeHost* current_ = nullptr;
  PluginRequestBlock block_;
};

// A shared memory name of this test alone, removed afterwards.
class MemoryName {
 public:
  // The process id and a per-process counter keep names apart between tests and between test
  // programs running side by side.
  MemoryName() : name_("/kovra-status-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++)) {}
  ~MemoryName() { shm_unlink(name_.c_str()); }
  const std::string& str() const { return name_; }

 private:
  static inline int counter_ = 0;
  std::string name_;
};

// The writer's memory under name; null (the test failed) when it cannot be created.
std::unique_ptr<StatusSharedMemory> CreateMemory(const std::string& name) {
  auto created = StatusSharedMemory::Create(name);
  if (!created.ok()) ADD_FAILURE() << created.status().ToString();
  return created.ok() ? std::move(created).value() : nullptr;
}

// The memory mapped read-only, as the administration program maps it.
class OutsideReader {
 public:
  explicit OutsideReader(const std::string& name) {
    // No O_CREAT, so a missing memory fails here. The descriptor can be closed at once because the
    // mapping keeps the memory.
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    view_ = static_cast<const char*>(mmap(nullptr, kStatusMemorySize, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
  }
  ~OutsideReader() { munmap(const_cast<char*>(view_), kStatusMemorySize); }
  // A reader that gives up reports "<inconsistent>", which differs from every text these tests
  // publish.
  std::string Text() const { return ReadStatusSnapshot(view_).value_or("<inconsistent>"); }
  const char* view() const { return view_; }

 private:
  const char* view_;
};

// Server 20 counts first, so it comes first even though its id is larger; HOOK_REQUEST's 1000
// bytes are counted nowhere.
TEST(StatusMonitorTest, CountsPerServerInOrderOfFirstTraffic) {
  StatusMonitor monitor;
  monitor.CountTraffic(20, HOOK_BODY, 7);
  monitor.CountTraffic(10, HOOK_SEND, 100);
  monitor.CountTraffic(20, HOOK_SEND, 5);
  monitor.CountTraffic(20, HOOK_REQUEST, 1000);
  std::vector<StatusCounters> records = monitor.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 20u);
  EXPECT_EQ(records[0].up_total, 5);
  EXPECT_EQ(records[0].down_total, 7);
  EXPECT_EQ(records[1].id, 10u);
  EXPECT_EQ(records[1].up_total, 100);
  EXPECT_EQ(records[1].down_total, 0);
}

TEST(StatusMonitorTest, RatesPerInterval) {
  StatusMonitor monitor;
  const struct {
    int64_t sent;
    int64_t received;
    int32_t up_speed;
    int32_t down_speed;
  } intervals[] = {
      {1000, 10, 0, 0},      // a record's first interval reports 0
      {1536, 0, 1536, 0},
      {0, 20, 0, 20},        // no traffic: the rate falls to 0
      {0, 0, 0, 0},
  };
  // Each row is counted, then one interval is taken. The second row's sent rate is 2536 - 1000 =
  // 1536, and the third row's received rate is 30 - 10 = 20.
  for (const auto& interval : intervals) {
    monitor.CountTraffic(1, HOOK_SEND, interval.sent);
    monitor.CountTraffic(1, HOOK_BODY, interval.received);
    monitor.UpdateRates();
    const StatusCounters counters = monitor.Records()[0];
    EXPECT_EQ(counters.up_speed, interval.up_speed) << interval.sent;
    EXPECT_EQ(counters.down_speed, interval.down_speed) << interval.received;
  }
  EXPECT_EQ(monitor.Records()[0].up_total, 2536);
}

TEST(StatusMonitorTest, TotalsResetAtTheThreshold) {
  StatusMonitor monitor;
  // The sent total stays one byte short of the threshold, while a received count of UINT64_MAX
  // reaches it and resets within the first interval.
  monitor.CountTraffic(1, HOOK_SEND, kResetThreshold - 1);
  monitor.CountTraffic(1, HOOK_BODY, UINT64_MAX);
  monitor.UpdateRates();
  EXPECT_EQ(monitor.Records()[0].up_total, kResetThreshold - 1);
  EXPECT_EQ(monitor.Records()[0].down_total, 0);  // reached the threshold
  // One more byte gives a sent rate of 1, and the total then reaches the threshold, so both the
  // total and its snapshot return to 0.
  monitor.CountTraffic(1, HOOK_SEND, 1);
  monitor.UpdateRates();
  StatusCounters counters = monitor.Records()[0];
  EXPECT_EQ(counters.up_speed, 1);
  EXPECT_EQ(counters.up_total, 0);
  EXPECT_EQ(counters.up_snapshot, 0);
  monitor.CountTraffic(1, HOOK_SEND, 5);
  monitor.UpdateRates();
  counters = monitor.Records()[0];
  EXPECT_EQ(counters.up_speed, 0);  // the first interval after a reset reports 0
  EXPECT_EQ(counters.up_total, 5);
}

TEST(StatusMonitorTest, ConcurrentCountsAddUp) {
  // More threads than stripes, so some share one; servers appear while others are counted.
  constexpr int kThreads = 24;
  constexpr int kEvents = 20000;
  StatusMonitor monitor;
  std::atomic<bool> done{false};
  // The reader takes intervals and copies while counting goes on, and checks that server 1's sent
  // total only grows.
  std::thread reader([&] {
    int64_t last_sent = 0;
    while (!done.load()) {
      monitor.UpdateRates();
      for (const StatusCounters& counters : monitor.Records()) {
        if (counters.id != 1) continue;
        EXPECT_GE(counters.up_total, last_sent);  // a sum taken while threads count never goes back
        last_sent = counters.up_total;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&monitor, t] {
      for (int i = 0; i < kEvents; ++i) {
        // (i + t) % 3 spreads each thread's events over servers 1 to 3, so racing threads create
        // all three records.
        monitor.CountTraffic(1 + (i + t) % 3, HOOK_SEND, 3);
        monitor.CountTraffic(1 + (i + t) % 3, HOOK_BODY, 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done = true;
  reader.join();
  const std::vector<StatusCounters> records = monitor.Records();
  ASSERT_EQ(records.size(), 3u);
  std::set<uintptr_t> ids;
  int64_t sent = 0;
  int64_t received = 0;
  for (const StatusCounters& counters : records) {
    ids.insert(counters.id);
    sent += counters.up_total;
    received += counters.down_total;
  }
  EXPECT_EQ(ids, (std::set<uintptr_t>{1, 2, 3}));
  // Each send event adds 3 bytes: 3 * 24 * 20000 = 1,440,000 over all servers.
  EXPECT_EQ(sent, int64_t{3} * kThreads * kEvents);
  EXPECT_EQ(received, int64_t{1} * kThreads * kEvents);
}

TEST(StatusTextTest, Numbers) {
  const struct {
    int64_t value;
    const char* grouped;
  } groups[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
                {922337203685477632, "922,337,203,685,477,632"}};
  // The last value is the reset threshold, printed in full with grouping.
  for (const auto& g : groups) EXPECT_EQ(GroupThousands(g.value), g.grouped);
  const struct {
    int32_t speed;
    const char* rate;
  } rates[] = {{0, "0.00"}, {1536, "1.50"}, {1, "0.00"}, {1048576, "1024.00"}, {5, "0.00"}, {1023, "1.00"}};
  for (const auto& r : rates) EXPECT_EQ(KilobyteRate(r.speed), r.rate) << r.speed;
  EXPECT_EQ(FormatStatusSnapshot({3, 1048576, 2048, 512, 0}), "3|1048576|2048|512|0");
  // 5000000000 exceeds the 32-bit range, so the rates clamp to 2147483647 and -2147483648, while
  // the totals print in full.
  EXPECT_EQ(FormatStatusSnapshot({1, 5000000000, 0, 5000000000, -5000000000}), "1|5000000000|0|2147483647|-2147483648");
}

TEST(StatusTextTest, ListenerBlock) {
  StatusCounters counters;
  counters.up_speed = 1536;
  counters.down_speed = 0;
  counters.up_total = 1234567;
  counters.down_total = 12;
  EXPECT_EQ(FormatListenerBlock(2, "8080", 3, counters),
            "监听器: #2 @ 端口(8080)<br />连接数: 3<br />上行速度: 1.50KB/s, 下行速度: 0.00KB/s<br />"
            "总流量: 上行 1,234,567 B, 下行 12 B<br /><br />");
}

TEST(StatusSharedMemoryTest, ReplacesAStaleMemoryAndPublishesWholeTexts) {
  MemoryName name;
  {  // a stale memory left by an ended worker
    // The stale memory belongs to this account, with mode 0600 and old text, so Create must remove
    // it and start afresh.
    const int fd = shm_open(name.str().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "9|9|9|9|9", 10), 10);
    close(fd);
  }
  std::unique_ptr<StatusSharedMemory> memory = CreateMemory(name.str());
  ASSERT_NE(memory, nullptr);
  OutsideReader reader(name.str());
  // The fresh memory reads as an empty text until the first publish.
  EXPECT_EQ(reader.Text(), "");
  memory->Publish("12|1048576|2048|512|0");
  EXPECT_EQ(reader.Text(), "12|1048576|2048|512|0");
  memory->Publish("1|2|3|4|5");
  EXPECT_EQ(reader.Text(), "1|2|3|4|5");
  EXPECT_STREQ(reader.view(), "1|2|3|4|5");  // readers that ignore the counter see the same text
  struct stat info;
  const int fd = shm_open(name.str().c_str(), O_RDONLY, 0);
  ASSERT_EQ(fstat(fd, &info), 0);
  close(fd);
  EXPECT_EQ(info.st_size, static_cast<off_t>(kStatusMemorySize));
  // The mode is 0644 even though the stale memory was 0600, because the memory was created anew.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(StatusSharedMemoryTest, LeavesAnotherAccountsMemoryAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a memory of another account";
  MemoryName name;
  {  // put there by a program of another account, to be opened by the worker as its own
    const int fd = shm_open(name.str().c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "planted", 7), 7);
    // Ownership is handed to another account, so Create must fail with EEXIST and leave the
    // planted bytes untouched.
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
  }
  auto created = StatusSharedMemory::Create(name.str());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.status().error_number(), EEXIST);
  const int fd = shm_open(name.str().c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char text[8] = {};
  EXPECT_EQ(read(fd, text, 7), 7);
  close(fd);
  EXPECT_STREQ(text, "planted");
}

// Whether some open file description holds a write lock on the named memory, as a reader asks it.
bool WriterHolds(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  struct flock probe {};
  // Probing with a read lock: F_OFD_GETLK reports F_WRLCK when a writer's lock conflicts, and
  // F_UNLCK otherwise.
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
  close(fd);
  return held;
}

TEST(StatusSharedMemoryTest, TheWriterHoldsItsLockForItsLifeOnly) {
  MemoryName name;
  std::unique_ptr<StatusSharedMemory> memory = CreateMemory(name.str());
  ASSERT_NE(memory, nullptr);
  EXPECT_TRUE(WriterHolds(name.str()));
  memory->Publish("1|2|3|4|5");
  memory.reset();  // as when the worker ends: the name stays, the lock goes
  EXPECT_FALSE(WriterHolds(name.str()));
}

TEST(StatusSharedMemoryTest, ReadersNeverSeeAHalfWrittenText) {
  MemoryName name;
  std::unique_ptr<StatusSharedMemory> memory = CreateMemory(name.str());
  ASSERT_NE(memory, nullptr);
  OutsideReader reader(name.str());
  // Three texts of different lengths race one reader; any mix of two texts would show up as a
  // string outside this set.
  const std::vector<std::string> texts = {"1|22|333|4444|55555", "99999|8888|777|66|5", "0|0|0|0|0"};
  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::thread reading([&] {
    while (!done.load()) seen.insert(reader.Text());
  });
  for (int i = 0; i < 200000; ++i) memory->Publish(texts[i % texts.size()]);
  done = true;
  reading.join();
  // A reader that the writer keeps overtaking gives up ("<inconsistent>"); it never returns a mix.
  for (const std::string& text : seen) {
    // An empty text is allowed because the first reads may come before the first publish.
    EXPECT_TRUE(text.empty() || text == "<inconsistent>" || std::find(texts.begin(), texts.end(), text) != texts.end())
        << text;
  }
}

class StatusPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = StatusPlugin::Start(&FakeHost::Support, name_.str(), kNeverTicks);
    ASSERT_TRUE(started.ok()) << started.status().ToString();
    plugin_ = std::move(started).value();
  }
  // The page for one request: its head, then the body written (if any); checks the request's end.
  std::pair<std::string, std::string> Page(FakeListener& listener, const std::string& method = "GET") {
    FakeHost host(listener);
    host.request_method = method;
    plugin_->ServePage(host.Block());
    EXPECT_GE(host.calls.size(), 2u);
    EXPECT_EQ(host.calls.front().code, SUPPORT_SEND_HEADERS);
    EXPECT_EQ(host.calls.back().code, SUPPORT_END_REQUEST);
    // The head is the data of the first call, and the body is the written data of the middle call
    // when there is one.
    return {host.calls.front().data, host.calls.size() == 3 ? host.calls[1].data : ""};
  }

  MemoryName name_;
  std::unique_ptr<StatusPlugin> plugin_;
};

TEST_F(StatusPluginTest, PageBeforeAndAfterTraffic) {
  FakeListener first{"8080", 3}, second{"9090", 2};
  // Before traffic there are no records, so the page has Content-Length 0 and no write.
  auto [head, body] = Page(first);
  EXPECT_EQ(head, "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
                  "X-Powered-By: Kovra Web Server\r\nCache-Control: no-cache");
  EXPECT_EQ(body, "");
  OutsideReader reader(name_.str());
  plugin_->PublishSnapshot();
  EXPECT_EQ(reader.Text(), "");  // nothing before the first traffic

  // second counts first, so it is listener #1. After the second interval its sent rate is 1536 and
  // its total is 1000 + 1536 = 2536.
  plugin_->monitor().CountTraffic(reinterpret_cast<uintptr_t>(&second), HOOK_SEND, 1000);
  plugin_->monitor().CountTraffic(reinterpret_cast<uintptr_t>(&first), HOOK_BODY, 10);
  plugin_->monitor().UpdateRates();
  plugin_->monitor().CountTraffic(reinterpret_cast<uintptr_t>(&second), HOOK_SEND, 1536);
  plugin_->monitor().UpdateRates();
  std::tie(head, body) = Page(first);
  const std::string expected =
      "监听器: #1 @ 端口(9090)<br />连接数: 2<br />上行速度: 1.50KB/s, 下行速度: 0.00KB/s<br />"
      "总流量: 上行 2,536 B, 下行 0 B<br /><br />"
      "监听器: #2 @ 端口(8080)<br />连接数: 3<br />上行速度: 0.00KB/s, 下行速度: 0.00KB/s<br />"
      "总流量: 上行 0 B, 下行 10 B<br /><br />";
  EXPECT_EQ(body, expected);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
  // HEAD keeps the GET page's Content-Length but writes no body.
  std::tie(head, body) = Page(first, "HEAD");
  EXPECT_EQ(body, "");
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);

  plugin_->PublishSnapshot();
  // Connections are 3 + 2 = 5, the totals 2536 and 10, the rates 1536 and 0.
  EXPECT_EQ(reader.Text(), "5|2536|10|1536|0");
}

TEST_F(StatusPluginTest, OtherPathsAreRefused) {
  FakeListener listener{"80", 0};
  // Matching is exact: a different case, a query string, another name and an empty URI are each
  // refused.
  for (const char* uri : {"/KOVRA.STATUS", "/kovra.status?x=1", "/a.status", ""}) {
    FakeHost host(listener);
    host.request_uri = uri;
    plugin_->ServePage(host.Block());
    // Only the refusal is sent: no headers and no end-of-request call.
    ASSERT_EQ(host.calls.size(), 1u) << uri;
    EXPECT_EQ(host.calls[0].code, SUPPORT_SEND_STATUS);
    EXPECT_EQ(host.calls[0].param, 403u);
    EXPECT_EQ(host.calls[0].data, "要浏览服务器的性能状态信息，请访问 /kovra.status");
  }
}

std::vector<std::pair<uintptr_t, const void*>> g_registrations;

// Returns 0 for every call; init ignores what registration returns, so it still answers 1.
int32_t RecordRegistration(uintptr_t, uintptr_t, int32_t code, uintptr_t param, const void* data, int32_t) {
  if (code == SUPPORT_REGISTER_HOOK) g_registrations.emplace_back(param, data);
  return 0;
}

TEST(StatusPluginInitTest, RegistersTheTrafficHookOnce) {
  MemoryName name;
  // Init runs once per process and its plugin stays for the rest of the run, so this is the only
  // test here that calls it.
  setenv("KOVRA_STATUS_MEMORY_NAME", name.str().c_str(), 1);
  ASSERT_EQ(InitStatusPlugin(0, &RecordRegistration), 1);  // any host version
  // A second call with another host version answers 1 again and registers nothing more.
  EXPECT_EQ(InitStatusPlugin(4, &RecordRegistration), 1);
  const std::vector<std::pair<uintptr_t, const void*>> expected = {
      {HOOK_SEND, reinterpret_cast<const void*>(&GuardedHook<OnTraffic>)},
      {HOOK_BODY, reinterpret_cast<const void*>(&GuardedHook<OnTraffic>)}};
  EXPECT_EQ(g_registrations, expected);
  // A null block counts nothing and still lets the host continue.
  EXPECT_EQ(OnTraffic(nullptr, HOOK_SEND, 0, 10), 1);
}

TEST(StatusPluginInitTest, Descriptor) {
  const char* texts[4] = {};
  GetStatusPluginDesc(&texts[0], &texts[1], &texts[2], &texts[3]);
  EXPECT_STREQ(texts[0], "状态监视器");
  EXPECT_STREQ(texts[1], "1.0");
  EXPECT_STREQ(texts[2], "Zentor");
  EXPECT_STREQ(texts[3], "本插件可以获取并提供 Kovra 运行时的基本信息。");
}

}  // namespace
}  // namespace kovra::plugins::status
