#include "plugins/fastcgi/fastcgi_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugins/fastcgi/fastcgi_records.h"
#include "plugins/fastcgi/tests/fake_host.h"

namespace kovra::plugins::fastcgi {
namespace {

using testing::FakeBackend;
using testing::FakeHost;

struct ReceivedRecord {
  uint8_t type;
  std::string content;
  uint8_t padding;
};

bool ReadExactly(int fd, char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = recv(fd, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Reads records until the empty STDIN record (or the end of the connection).
std::vector<ReceivedRecord> ReadRequest(int fd) {
  std::vector<ReceivedRecord> records;
  unsigned char header[8];
  while (ReadExactly(fd, reinterpret_cast<char*>(header), 8)) {
    const RecordHeader read = ReadRecordHeader(header);
    std::string content(read.content_length + read.padding_length, '\0');
    if (!ReadExactly(fd, content.data(), content.size())) break;
    content.resize(read.content_length);
    records.push_back({read.type, content, read.padding_length});
    if (read.type == kStdin && read.content_length == 0) break;
  }
  return records;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Waits until the plug-in closes its side.
void AwaitClose(int fd) {
  char byte;
  while (recv(fd, &byte, 1, 0) > 0) {
  }
}

std::string Record(uint8_t type, const std::string& content) {
  std::string out;
  for (size_t offset = 0; offset < content.size() || out.empty(); offset += 65535) {
    const std::string piece = content.substr(offset, 65535);
    out += MakeRecordHeader(type, 1, piece.size(), PaddingFor(piece.size())) + piece +
           std::string(PaddingFor(piece.size()), '\0');
    if (content.empty()) break;
  }
  return out;
}

std::string EndRequest() { return Record(kEndRequest, std::string(8, '\0')); }

// An answer body past the streaming bound: its head goes out before the answer has ended.
constexpr size_t kLargeBody = 1 << 20;

// The plug-in call and the request's end, which the exchange loop's thread may reach after the call.
void Forward(FakeHost& host, const ExchangeLimits& limits = {}) {
  EXPECT_EQ(ForwardRequest(&host.block, limits), 0);
  EXPECT_TRUE(host.WaitUntilEnded()) << "the request was never ended";
}

class ForwardRequestTest : public ::testing::Test {
 protected:
  void PointAt(int port) {
    host_.settings["FastCGI/IP"] = "127.0.0.1";
    host_.settings["FastCGI/Port"] = std::to_string(port);
  }
  void Post(const std::string& body) {
    host_.body = body;
    host_.variables["REQUEST_METHOD"] = "POST";
    host_.variables["CONTENT_LENGTH"] = std::to_string(body.size());
  }

  FakeHost host_;
};

TEST_F(ForwardRequestTest, SendsTheRequestAsRecordsAndAnswersWithTheBackEndsOutput) {
  host_.variables = {{"REQUEST_METHOD", "GET"},
                     {"CONTENT_LENGTH", "0"},
                     {"QUERY_STRING", "a=1"},
                     {"ALL_HTTP", "HTTP_HOST:h:80\r\nHTTP_COOKIE:c=1"}};
  std::vector<ReceivedRecord> received;
  FakeBackend backend([&](int fd) {
    received = ReadRequest(fd);
    SendAll(fd,
            Record(kStdout, "Status: 201 Made\r\nSet-Cookie: s=1\r\n\r\nhello") + Record(kStdout, "") + EndRequest());
  });
  PointAt(backend.port());
  Forward(host_);

  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].type, kBeginRequest);
  EXPECT_EQ(received[0].content, std::string("\0\1\0\0\0\0\0\0", 8));
  EXPECT_EQ(received[1].type, kParams);
  EXPECT_EQ((received[1].content.size() + received[1].padding) % 8, 0u);
  const RequestVariables variables(host_.block.server_support, host_.block.server, host_.block.conn_id);
  EXPECT_EQ(received[1].content, EncodeNameValuePairs(BuildCgiVariables(variables)));
  EXPECT_NE(received[1].content.find("QUERY_STRINGa=1"), std::string::npos);
  EXPECT_EQ(received[2].type, kParams);
  EXPECT_EQ(received[2].content, "");
  // Even without a body the empty STDIN record goes out.
  EXPECT_EQ(received[3].type, kStdin);
  EXPECT_EQ(received[3].content, "");

  EXPECT_EQ(host_.events, (std::vector<std::string>{"head", "write", "end"}));
  EXPECT_EQ(host_.head, "Content-Length: 5\r\nStatus: 201 Made\r\nSet-Cookie: s=1");
  EXPECT_EQ(host_.WrittenBody(), "hello");
}

TEST_F(ForwardRequestTest, BodyGoesInStdinRecordsAndTheAnswerInPiecesOf40960) {
  std::string body(81921, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  Post(body);
  const std::string answer_body(81920, 'z');
  std::vector<ReceivedRecord> received;
  FakeBackend backend([&](int fd) {
    received = ReadRequest(fd);
    SendAll(fd, Record(kStdout, "Content-Type: x/y\r\n\r\n" + answer_body) + EndRequest());
  });
  PointAt(backend.port());
  Forward(host_);

  std::vector<size_t> stdin_sizes;
  std::string stdin_bytes;
  for (const ReceivedRecord& record : received) {
    if (record.type != kStdin) continue;
    stdin_sizes.push_back(record.content.size());
    stdin_bytes += record.content;
  }
  EXPECT_EQ(stdin_sizes, (std::vector<size_t>{40960, 40960, 1, 0}));
  EXPECT_EQ(stdin_bytes, body);
  ASSERT_EQ(host_.writes.size(), 2u);
  EXPECT_EQ(host_.WrittenBody(), answer_body);
}

TEST_F(ForwardRequestTest, StderrIsLoggedLineByLineNamingTheGatewayAndTheScript) {
  host_.variables["SCRIPT_FILENAME"] = "/srv/site/a.php";
  FakeBackend backend([&](int fd) {
    ReadRequest(fd);
    SendAll(fd, Record(kStderr, "first\r\nsecond\n") + Record(kStdout, "X: 1\n\nok") + Record(kStderr, "third") +
                    EndRequest());
  });
  PointAt(backend.port());
  Forward(host_);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"log", "log", "log", "head", "write", "end"}));
  const std::string prefix =
      "FastCGI: gateway [127.0.0.1:" + std::to_string(backend.port()) + "] for [/srv/site/a.php]: ";
  EXPECT_EQ(host_.logs, (std::vector<std::string>{prefix + "first", prefix + "second", prefix + "third"}));
}

// A large error output is logged while it comes, a few lines a second, and never held: an answer
// bound smaller than it does not refuse the answer.
TEST_F(ForwardRequestTest, LargeStderrIsLoggedAsItComesAndNeverHeld) {
  std::string lines;
  for (int i = 0; lines.size() < (4u << 20); ++i) lines += "PHP Notice: number " + std::to_string(i) + "\n";
  FakeBackend backend([&](int fd) {
    ReadRequest(fd);
    SendAll(fd, Record(kStderr, lines) + Record(kStderr, std::string(100000, 'E')) +
                    Record(kStdout, "X: 1\r\n\r\nwhole") + EndRequest());
  });
  PointAt(backend.port());
  ExchangeLimits limits;
  limits.largest_answer = 1 << 20;
  Forward(host_, limits);
  EXPECT_EQ(host_.events.back(), "end");
  EXPECT_EQ(host_.WrittenBody(), "whole");
  const std::string prefix = "FastCGI: gateway [127.0.0.1:" + std::to_string(backend.port()) + "] for []: ";
  ASSERT_FALSE(host_.logs.empty());
  EXPECT_LE(host_.logs.size(), 100u);
  EXPECT_EQ(host_.logs.front(), prefix + "PHP Notice: number 0");
  for (const std::string& line : host_.logs) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u);
    EXPECT_LE(line.size(), prefix.size() + 2048 + 64);
  }
}

TEST_F(ForwardRequestTest, HeadRequestGetsNoBody) {
  host_.variables["REQUEST_METHOD"] = "HEAD";
  FakeBackend backend([&](int fd) {
    ReadRequest(fd);
    SendAll(fd, Record(kStdout, "X: 1\r\n\r\nbody") + EndRequest());
  });
  PointAt(backend.port());
  Forward(host_);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"head", "end"}));
  EXPECT_EQ(host_.head, "X: 1");  // no length counted from what a HEAD got
}

// What the plug-in wrote, kept apart from the fake host: the back end's thread looks at it.
std::mutex g_streamed_lock;
std::string g_streamed;
std::atomic<bool> g_streamed_some{false};
int32_t StreamedWrite(uintptr_t, uintptr_t, const void* data, int32_t length) {
  std::lock_guard<std::mutex> guard(g_streamed_lock);
  g_streamed.append(static_cast<const char*>(data), static_cast<size_t>(length));
  g_streamed_some = true;
  return 1;
}

int32_t GoneWrite(uintptr_t, uintptr_t, const void*, int32_t) { return 0; }

std::string DecodeChunks(std::string_view bytes) {
  std::string body;
  for (;;) {
    const size_t line_end = bytes.find("\r\n");
    if (line_end == std::string_view::npos) return body + "<no end>";
    const size_t size = std::stoul(std::string(bytes.substr(0, line_end)), nullptr, 16);
    bytes.remove_prefix(line_end + 2);
    if (size == 0) return bytes == "\r\n" ? body : body + "<bad end>";
    body.append(bytes.substr(0, size));
    bytes.remove_prefix(size + 2);
  }
}

TEST_F(ForwardRequestTest, LargeAnswerReachesTheClientBeforeTheBackEndHasFinished) {
  struct Case {
    const char* what;
    std::string head;       // the back end's head lines
    std::string sent_head;  // the head the client gets
    size_t second_part;     // bytes sent after the first write was seen
    bool chunked;
    std::vector<std::string> ending;
    const char* protocol = "HTTP/1.1";
  } cases[] = {
      {"no length: chunks", "X: 1", "Transfer-Encoding: chunked\r\nX: 1", 1 << 20, true, {"end"}},
      {"the back end's length", "Content-Length: 2097152\r\nTransfer-Encoding: x", "Content-Length: 2097152",
       1 << 20, false, {"end"}},
      {"a body short of its length", "Content-Length: 3000000", "Content-Length: 3000000", 1000, false, {"drop"}},
      // No chunks for HTTP/1.0: the body ends when the connection closes.
      {"HTTP/1.0 without a length", "X: 1\r\nConnection: keep-alive", "Connection: close\r\nX: 1", 1 << 20, false,
       {"end"}, "HTTP/1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.settings = host_.settings;
    host.block.write_client = &StreamedWrite;
    host.variables["Kovra_ClientProtocol"] = c.protocol;
    g_streamed.clear();
    g_streamed_some = false;
    const std::string first(1 << 20, 'a'), second(c.second_part, 'b');
    bool written_before_the_end = false;
    FakeBackend backend([&](int fd) {
      ReadRequest(fd);
      SendAll(fd, Record(kStdout, c.head + "\r\n\r\n" + first));
      // Held whole, the answer would reach the client only after END_REQUEST: wait (20 s at most).
      for (int i = 0; i < 2000 && !g_streamed_some; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      written_before_the_end = g_streamed_some;
      SendAll(fd, Record(kStdout, second) + EndRequest());
    });
    host.settings["FastCGI/IP"] = "127.0.0.1";
    host.settings["FastCGI/Port"] = std::to_string(backend.port());
    Forward(host);
    EXPECT_TRUE(written_before_the_end);
    EXPECT_EQ(host.head, c.sent_head);
    EXPECT_EQ(std::vector<std::string>(host.events.begin() + 1, host.events.end()), c.ending);
    std::lock_guard<std::mutex> guard(g_streamed_lock);
    EXPECT_TRUE((c.chunked ? DecodeChunks(g_streamed) : g_streamed) == first + second);
  }
}

// The host finds no room for every third write and gives its notice a moment later, from a thread of
// its own; a client that has gone by then refuses the write that follows.
TEST_F(ForwardRequestTest, AnswerWithoutRoomWaitsForTheHostsNoticeAndGoesOnInOrder) {
  for (const bool client_stays : {true, false}) {
    SCOPED_TRACE(client_stays ? "the client stays" : "the client goes");
    FakeHost host;
    host.settings = host_.settings;
    host.block.write_client = client_stays ? &StreamedWrite : &GoneWrite;
    host.no_room_every = client_stays ? 3 : 1;
    g_streamed.clear();
    std::string answer;
    for (int i = 0; answer.size() < (3u << 20); ++i) answer += std::to_string(i) + ",";
    FakeBackend backend([&](int fd) {
      ReadRequest(fd);
      SendAll(fd, Record(kStdout, "Content-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer) +
                      EndRequest());
    });
    host.settings["FastCGI/IP"] = "127.0.0.1";
    host.settings["FastCGI/Port"] = std::to_string(backend.port());
    std::atomic<bool> done{false};
    std::thread resumer([&] {
      size_t given = 0;
      while (!done) {
        std::vector<WriteNotice> due;
        {
          std::unique_lock<std::mutex> guard(host.lock);
          host.changed.wait_for(guard, std::chrono::milliseconds(10));
          due.assign(host.notices.begin() + static_cast<std::ptrdiff_t>(given), host.notices.end());
          given = host.notices.size();
        }
        if (!client_stays && !due.empty()) {
          std::lock_guard<std::mutex> guard(host.lock);
          host.no_room_every = 0;  // the write after the notice reaches the gone client
        }
        for (const WriteNotice& notice : due) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          notice.resume(notice.argument);
        }
      }
    });
    Forward(host);
    done = true;
    resumer.join();
    EXPECT_EQ(host.notices.size() > 3, client_stays);
    EXPECT_FALSE(host.notices.empty());
    if (client_stays) {
      EXPECT_EQ(std::vector<std::string>(host.events.begin() + 1, host.events.end()), std::vector<std::string>{"end"});
      std::lock_guard<std::mutex> guard(g_streamed_lock);
      EXPECT_TRUE(g_streamed == answer) << g_streamed.size() << " bytes of " << answer.size();
    } else {
      EXPECT_EQ(host.events.back(), "drop");
    }
  }
}

TEST_F(ForwardRequestTest, BackEndClosingWithoutAnswerIs502) {
  FakeBackend backend([&](int fd) { ReadRequest(fd); });
  PointAt(backend.port());
  Forward(host_);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"log", "status"}));
  EXPECT_EQ(host_.status, 502);
  const std::string gateway = "127.0.0.1:" + std::to_string(backend.port());
  EXPECT_EQ(host_.status_text, "<li>向 FastCGI 网关 [" + gateway + "] 投递 STDIN 记录失败！</li>");
  EXPECT_EQ(host_.logs,
            std::vector<std::string>{"FastCGI: gateway [" + gateway + "]: the connection was closed without an answer"});
}

// An answer that breaks the record rules, or that the back end broke off by closing before
// END_REQUEST, is refused with 502 and the reason in the gateway's line; once its head has gone out,
// the connection is cut instead.
TEST_F(ForwardRequestTest, MalformedAnswers) {
  const std::string large(kLargeBody, 'a');
  struct Case {
    const char* what;
    std::string answer;
    std::vector<std::string> last_events;
    std::string reason;
    std::string sent = {};  // the body that went out before the cut
  } cases[] = {
      {"raw HTTP", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {"log", "status"},
       "an answer that is not FastCGI records (a record header of version 72)"},
      {"STDERR and END_REQUEST", Record(kStderr, "fatal") + EndRequest(), {"log", "log", "status"},
       "END_REQUEST before any output"},
      {"cut inside a record", Record(kStdout, "X: 1\r\n\r\nbody").substr(0, 14), {"log", "status"},
       "the connection was closed inside a record of type 6"},
      {"cut after the head went out",
       Record(kStdout, "Content-Length: 2000000\r\n\r\n" + large) + Record(kStdout, "more").substr(0, 10),
       {"write", "log", "drop"}, "the connection was closed inside a record of type 6", large + "mo"},
      {"closed before END_REQUEST", Record(kStdout, "X: 1\r\n\r\npart"), {"log", "status"},
       "the connection was closed before END_REQUEST"},
      {"closed before END_REQUEST after the head went out", Record(kStdout, "Content-Length: 2000000\r\n\r\n" + large),
       {"write", "log", "drop"}, "the connection was closed before END_REQUEST", large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    FakeBackend backend([&](int fd) {
      ReadRequest(fd);
      SendAll(fd, c.answer);
    });
    host.settings = {{"FastCGI/IP", "127.0.0.1"}, {"FastCGI/Port", std::to_string(backend.port())}};
    Forward(host);
    ASSERT_GE(host.events.size(), c.last_events.size());
    EXPECT_EQ(std::vector<std::string>(host.events.end() - c.last_events.size(), host.events.end()), c.last_events);
    const std::string gateway = "127.0.0.1:" + std::to_string(backend.port());
    ASSERT_FALSE(host.logs.empty());
    EXPECT_EQ(host.logs.back(), "FastCGI: gateway [" + gateway + "]: " + c.reason);
    if (c.last_events.back() == "status") {
      EXPECT_EQ(host.status, 502);
      EXPECT_EQ(host.status_text, "<li>FastCGI 网关 [" + gateway + "] 的响应无效！</li>");
    } else {
      EXPECT_TRUE(host.WrittenBody() == c.sent);  // all that came went out before the cut
    }
  }
}

// The deadline counts from the back end's last byte: an answer that keeps coming, a byte at a time,
// is never cut however long it takes in all, held whole or past the streaming bound.
TEST_F(ForwardRequestTest, AnswerTricklingPastTheDeadlineIsDeliveredWhole) {
  for (const size_t first_part : {size_t{0}, kLargeBody}) {
    SCOPED_TRACE(first_part);
    FakeHost host;
    const std::string head_and_start =
        Record(kStdout, "Content-Length: " + std::to_string(first_part + 6) + "\r\n\r\n" + std::string(first_part, 'a'));
    FakeBackend backend([&](int fd) {
      ReadRequest(fd);
      SendAll(fd, head_and_start);
      for (char byte = '1'; byte <= '6'; ++byte) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        SendAll(fd, Record(kStdout, std::string(1, byte)));
      }
      SendAll(fd, EndRequest());
    });
    host.settings = {{"FastCGI/IP", "127.0.0.1"}, {"FastCGI/Port", std::to_string(backend.port())}};
    ExchangeLimits limits;
    limits.deadline = std::chrono::milliseconds(1000);  // the whole answer takes 1.5 s
    Forward(host, limits);
    EXPECT_EQ(host.events.back(), "end") << host.status << " " << (host.logs.empty() ? "" : host.logs.back());
    EXPECT_TRUE(host.WrittenBody() == std::string(first_part, 'a') + "123456");
    EXPECT_TRUE(host.logs.empty());
  }
}

TEST_F(ForwardRequestTest, AnswerWithoutReadingTheBodyIsDelivered) {
  Post(std::string(4 << 20, 'b'));
  FakeBackend backend([&](int fd) {
    unsigned char header[8];
    ReadExactly(fd, reinterpret_cast<char*>(header), 8);  // only the start of the request
    SendAll(fd, Record(kStdout, "Status: 413 Too Big\r\n\r\n") + EndRequest());
    shutdown(fd, SHUT_WR);
    AwaitClose(fd);
  });
  PointAt(backend.port());
  Forward(host_);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"head", "end"}));
  EXPECT_EQ(host_.head, "Content-Length: 0\r\nStatus: 413 Too Big");
}

// Each failure page has its line in the log: the back end's address and the reason.
TEST_F(ForwardRequestTest, GatewayFailures) {
  struct Case {
    const char* what;
    std::string ip;
    std::string port;
    int status;
    std::string text;
    std::string reason;  // empty: the resolver's or system's text, which differs between machines
  } cases[] = {
      {"empty settings", "", "", 502, "连接到 FastCGI 网关 [:] 失败！", "no IP in the site's [FastCGI] settings"},
      {"port 0", "127.0.0.1", "0", 502, "连接到 FastCGI 网关 [127.0.0.1:0] 失败！",
       "no valid Port in the site's [FastCGI] settings"},
      {"port out of range", "127.0.0.1", "70000", 502, "连接到 FastCGI 网关 [127.0.0.1:70000] 失败！",
       "no valid Port in the site's [FastCGI] settings"},
      {"not an address", "no such host.invalid", "9000", 502, "连接到 FastCGI 网关 [no such host.invalid:9000] 失败！",
       ""},
      {"IPv6 address, nobody listening", "::1", "1", 502, "连接到 FastCGI 网关 [::1:1] 失败！", ""},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.settings = {{"FastCGI/IP", c.ip}, {"FastCGI/Port", c.port}};
    Forward(host);
    EXPECT_EQ(host.events, (std::vector<std::string>{"log", "status"})) << c.what;
    EXPECT_EQ(host.status, c.status) << c.what;
    EXPECT_EQ(host.status_text, c.text) << c.what;
    ASSERT_EQ(host.logs.size(), 1u) << c.what;
    const std::string prefix = "FastCGI: gateway [" + c.ip + ":" + c.port + "]: ";
    EXPECT_EQ(host.logs[0].substr(0, prefix.size()), prefix) << c.what;
    if (c.reason.empty()) {
      EXPECT_GT(host.logs[0].size(), prefix.size()) << c.what;
    } else {
      EXPECT_EQ(host.logs[0].substr(prefix.size()), c.reason) << c.what;
    }
  }
}

// The host has said which site file it could not read and why; the gateway is not blamed.
TEST_F(ForwardRequestTest, UnreadableSiteFileFailsWithoutAGatewayLine) {
  FakeHost host;
  host.site_file_unreadable = true;
  Forward(host);
  EXPECT_EQ(host.events, (std::vector<std::string>{"setting refused", "status"}));
  EXPECT_EQ(host.status, 502);
  EXPECT_EQ(host.status_text, "连接到 FastCGI 网关 [:] 失败！");
  EXPECT_TRUE(host.logs.empty());
}

TEST_F(ForwardRequestTest, RefusedConnectionIs502) {
  int port;
  {
    FakeBackend closed([](int) {});
    port = closed.port();
  }  // the port is free again
  PointAt(port);
  Forward(host_);
  EXPECT_EQ(host_.status, 502);
  EXPECT_EQ(host_.status_text, "连接到 FastCGI 网关 [127.0.0.1:" + std::to_string(port) + "] 失败！");
  EXPECT_EQ(host_.logs,
            std::vector<std::string>{"FastCGI: gateway [127.0.0.1:" + std::to_string(port) + "]: Connection refused"});
}

// Many requests to a back end that is down in the same second log one line; the next second's line
// counts those left out.
TEST_F(ForwardRequestTest, RepeatedFailuresOfOneBackEndLogOneLineASecond) {
  int port;
  {
    FakeBackend closed([](int) {});
    port = closed.port();
  }
  std::vector<std::string> logs;
  const auto second = [] { return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::seconds(1); };
  // Starts just after a second begins, so that five requests fit in it.
  for (const auto start = second(); second() == start;) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 5; ++i) {
    FakeHost host;
    host.settings = {{"FastCGI/IP", "127.0.0.1"}, {"FastCGI/Port", std::to_string(port)}};
    Forward(host);
    EXPECT_EQ(host.status, 502);
    logs.insert(logs.end(), host.logs.begin(), host.logs.end());
  }
  const std::string line = "FastCGI: gateway [127.0.0.1:" + std::to_string(port) + "]: Connection refused";
  EXPECT_EQ(logs, std::vector<std::string>{line});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  FakeHost host;
  host.settings = {{"FastCGI/IP", "127.0.0.1"}, {"FastCGI/Port", std::to_string(port)}};
  Forward(host);
  EXPECT_EQ(host.logs, std::vector<std::string>{line + " (4 more since the last report)"});
}

// Out of descriptors, no socket can be made: that is this server's failure, not the gateway's.
TEST_F(ForwardRequestTest, NoSocketIs500) {
  PointAt(1);  // never reached: the socket is made first
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> taken;  // every descriptor up to the lowered limit
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
  Forward(host_);
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(host_.status, 500);
  EXPECT_EQ(host_.status_text, "初始化 Socket 失败！");
  EXPECT_EQ(host_.logs, std::vector<std::string>{"FastCGI: gateway [127.0.0.1:1]: no socket: Too many open files"});
}

TEST_F(ForwardRequestTest, HostNameIsResolvedAndEachAddressTried) {
  // "localhost" may give ::1 first, where nobody listens; the IPv4 address then takes the request.
  FakeBackend backend([&](int fd) {
    ReadRequest(fd);
    SendAll(fd, Record(kStdout, "X: 1\r\n\r\nok") + EndRequest());
  });
  host_.settings["FastCGI/IP"] = "localhost";
  host_.settings["FastCGI/Port"] = std::to_string(backend.port());
  Forward(host_);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"head", "write", "end"}));
  EXPECT_EQ(host_.WrittenBody(), "ok");
}

TEST_F(ForwardRequestTest, ConnectThatNeverCompletesGets504AfterTheDeadline) {
  // A listener whose accept queue is full drops further SYNs, so the connect stays pending.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  PointAt(ntohs(address.sin_port));
  ExchangeLimits limits;
  limits.deadline = std::chrono::milliseconds(300);
  Forward(host_, limits);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"log", "status"}));
  EXPECT_EQ(host_.status, 504);
  const std::string gateway = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  EXPECT_EQ(host_.status_text, "<li>FastCGI 网关 [" + gateway + "] 响应超时！</li>");
  EXPECT_EQ(host_.logs, std::vector<std::string>{"FastCGI: gateway [" + gateway + "]: no answer within 300 ms"});
  close(filler);
  close(listener);
}

TEST_F(ForwardRequestTest, SilentBackEndGets504AfterTheDeadline) {
  FakeBackend backend([&](int fd) {
    ReadRequest(fd);
    SendAll(fd, Record(kStderr, "slow"));
    AwaitClose(fd);
  });
  PointAt(backend.port());
  ExchangeLimits limits;
  limits.deadline = std::chrono::milliseconds(200);
  Forward(host_, limits);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"log", "log", "status"}));
  EXPECT_EQ(host_.status, 504);
  const std::string gateway = "127.0.0.1:" + std::to_string(backend.port());
  EXPECT_EQ(host_.status_text, "<li>FastCGI 网关 [" + gateway + "] 响应超时！</li>");
  EXPECT_EQ(host_.logs, (std::vector<std::string>{"FastCGI: gateway [" + gateway + "] for []: slow",
                                                  "FastCGI: gateway [" + gateway + "]: no answer within 200 ms"}));
}

// Exchanges wait side by side on one loop: a short deadline that comes in while a long one is
// waited for still ends its request on time, and the answer of a third goes out meanwhile.
TEST_F(ForwardRequestTest, ExchangesWaitSideBySide) {
  const auto silent = [](int fd) {
    ReadRequest(fd);
    AwaitClose(fd);
  };
  FakeBackend long_wait(silent), short_wait(silent);
  FakeBackend answering([&](int fd) {
    ReadRequest(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SendAll(fd, Record(kStdout, "X: 1\r\n\r\nok") + EndRequest());
  });
  FakeHost long_host, short_host, answered_host;
  for (auto [host, port] : {std::pair{&long_host, long_wait.port()}, std::pair{&short_host, short_wait.port()},
                            std::pair{&answered_host, answering.port()}}) {
    host->settings = {{"FastCGI/IP", "127.0.0.1"}, {"FastCGI/Port", std::to_string(port)}};
  }
  ExchangeLimits long_limit, short_limit;
  long_limit.deadline = std::chrono::milliseconds(6000);
  short_limit.deadline = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  ForwardRequest(&long_host.block, long_limit);
  ForwardRequest(&short_host.block, short_limit);
  Forward(answered_host);
  EXPECT_EQ(answered_host.WrittenBody(), "ok");
  ASSERT_TRUE(short_host.WaitUntilEnded());
  EXPECT_EQ(short_host.status, 504);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));  // not after the long one
  ASSERT_TRUE(long_host.WaitUntilEnded());
  EXPECT_EQ(long_host.status, 504);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6000));
}

// A large stored body goes to a back end that takes it as fast as it comes; it goes in shares of the
// loop's rounds, as reading does: the host's thread that forwards the request gets it back after one
// share, and an exchange that the host resumes meanwhile ends long before the body has gone. The resume comes from the body's own reads, so it is due while the body is sent; and
// each piece is read only once the back end has taken the ones before, so that the socket always has
// room and nothing but the share can end a round's sending.
struct BodyShareScene {
  FakeHost* uploading = nullptr;
  FakeHost* resumed = nullptr;
  size_t resume_at = 0;
  std::atomic<size_t> taken_by_back_end{0};
  std::thread::id forwarding_thread;
  size_t read_on_forwarding_thread = 0;
  bool resume_given = false;
  size_t position_when_resumed_ended = 0;  // 0: not yet seen
};
BodyShareScene g_body_share;

int32_t ReadBodyWatchingTheOther(uintptr_t, uintptr_t, void* buffer, int32_t wanted, int32_t* read) {
  BodyShareScene& scene = g_body_share;
  FakeHost& host = *scene.uploading;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (scene.taken_by_back_end.load() < host.body_position && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  FakeHost& other = *scene.resumed;
  std::optional<WriteNotice> notice;
  {
    std::lock_guard<std::mutex> guard(other.lock);
    if (scene.position_when_resumed_ended == 0 && !other.events.empty() && other.events.back() == "end") {
      scene.position_when_resumed_ended = host.body_position;
    }
    if (!scene.resume_given && host.body_position >= scene.resume_at && !other.notices.empty()) {
      scene.resume_given = true;
      other.no_room_every = 0;
      notice = other.notices.back();
    }
  }
  if (notice) notice->resume(notice->argument);
  if (host.body_position >= host.body.size()) return 0;
  const size_t count = std::min(static_cast<size_t>(wanted), host.body.size() - host.body_position);
  host.body.copy(static_cast<char*>(buffer), count, host.body_position);
  host.body_position += count;
  if (std::this_thread::get_id() == scene.forwarding_thread) scene.read_on_forwarding_thread += count;
  *read = static_cast<int32_t>(count);
  return 1;
}

TEST_F(ForwardRequestTest, LargeBodyGoesInSharesOfTheLoopsRounds) {
  // The other exchange's answer is in and waits for room at the host, which has filed its notice.
  FakeHost other;
  other.no_room_every = 1;
  FakeBackend other_backend([&](int fd) {
    ReadRequest(fd);
    SendAll(fd, Record(kStdout, "X: 1\r\n\r\nother") + EndRequest());
    AwaitClose(fd);
  });
  other.settings = {{"FastCGI/IP", "127.0.0.1"}, {"FastCGI/Port", std::to_string(other_backend.port())}};
  EXPECT_EQ(ForwardRequest(&other.block), 0);
  {
    std::unique_lock<std::mutex> guard(other.lock);
    ASSERT_TRUE(other.changed.wait_for(guard, std::chrono::seconds(10), [&] { return !other.notices.empty(); }));
  }

  constexpr size_t kBody = 8u << 20;
  Post(std::string(kBody, 'u'));
  host_.block.read_client = &ReadBodyWatchingTheOther;
  g_body_share.taken_by_back_end = 0;
  g_body_share.resume_given = false;
  g_body_share.position_when_resumed_ended = 0;
  g_body_share.read_on_forwarding_thread = 0;
  g_body_share.uploading = &host_;
  g_body_share.resumed = &other;
  g_body_share.resume_at = 512u << 10;
  g_body_share.forwarding_thread = std::this_thread::get_id();
  FakeBackend uploading_backend([&](int fd) {
    unsigned char header[8];
    while (ReadExactly(fd, reinterpret_cast<char*>(header), 8)) {
      const RecordHeader record = ReadRecordHeader(header);
      std::string content(record.content_length + record.padding_length, '\0');
      if (!ReadExactly(fd, content.data(), content.size())) return;
      if (record.type != kStdin) continue;
      if (record.content_length == 0) break;
      g_body_share.taken_by_back_end += record.content_length;
    }
    SendAll(fd, Record(kStdout, "X: 1\r\n\r\nuploaded") + EndRequest());
  });
  PointAt(uploading_backend.port());
  Forward(host_);
  ASSERT_TRUE(other.WaitUntilEnded());

  EXPECT_EQ(g_body_share.taken_by_back_end.load(), kBody);
  EXPECT_EQ(host_.WrittenBody(), "uploaded");
  EXPECT_EQ(other.WrittenBody(), "other");
  EXPECT_TRUE(g_body_share.resume_given);
  // A round's share is a quarter of a MiB: the forwarding thread sent one, and the other exchange had
  // its turn within a few of them.
  EXPECT_LE(g_body_share.read_on_forwarding_thread, 512u << 10);
  EXPECT_NE(g_body_share.position_when_resumed_ended, 0u) << "the other exchange waited for the whole body";
  EXPECT_LT(g_body_share.position_when_resumed_ended, 2u << 20);
}

TEST_F(ForwardRequestTest, OversizedAnswerIs502) {
  FakeBackend backend([&](int fd) {
    ReadRequest(fd);
    SendAll(fd, Record(kStdout, std::string(5000, 'x')));
    AwaitClose(fd);
  });
  PointAt(backend.port());
  ExchangeLimits limits;
  limits.largest_answer = 4096;
  Forward(host_, limits);
  EXPECT_EQ(host_.status, 502);
  EXPECT_EQ(host_.status_text, "<li>FastCGI 网关 [127.0.0.1:" + std::to_string(backend.port()) + "] 的响应过大！</li>");
}

TEST_F(ForwardRequestTest, ShortStoredBodyIs502) {
  Post("12345");
  host_.variables["CONTENT_LENGTH"] = "100";
  std::vector<ReceivedRecord> received;
  FakeBackend backend([&](int fd) { received = ReadRequest(fd); });
  PointAt(backend.port());
  Forward(host_);
  EXPECT_EQ(host_.status, 502);
  EXPECT_EQ(host_.status_text,
            "<li>向 FastCGI 网关 [127.0.0.1:" + std::to_string(backend.port()) + "] 投递 STDIN 记录失败！</li>");
  for (const ReceivedRecord& record : received) EXPECT_NE(record.type, kStdin);
}

TEST_F(ForwardRequestTest, BackEndClosingBeforeTheBodyIsSentIs502) {
  Post(std::string(16 << 20, 'b'));
  FakeBackend backend([&](int fd) {
    unsigned char header[8];
    ReadExactly(fd, reinterpret_cast<char*>(header), 8);  // then closes with the rest unread
  });
  PointAt(backend.port());
  Forward(host_);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"log", "status"}));
  EXPECT_EQ(host_.status, 502);
  EXPECT_NE(host_.status_text.find("] 投递"), std::string::npos);
  ASSERT_EQ(host_.logs.size(), 1u);
  EXPECT_EQ(host_.logs[0].rfind("FastCGI: gateway [127.0.0.1:" + std::to_string(backend.port()) + "]: ", 0), 0u)
      << host_.logs[0];
}

TEST(FastCgiPluginTest, DescriptorAndHostVersion) {
  const char *name = nullptr, *version = nullptr, *author = nullptr, *description = nullptr;
  GetFastCgiPluginDesc(&name, &version, &author, &description);
  EXPECT_STREQ(name, "FastCGI");
  EXPECT_STREQ(version, "1.4");
  for (int32_t host_version : {3, 0, -1, 4, 5, 65540}) {
    FakeHost& startup = FakeHost::Startup();
    startup.logs.clear();
    startup.said_never_waits = false;
    EXPECT_EQ(InitFastCgiPlugin(host_version, startup.block.server_support), host_version >= 4 ? 1 : 0);
    EXPECT_EQ(startup.said_never_waits, host_version >= 4);  // the host may call it on its I/O thread
    std::vector<std::string> expected{"Kovra FastCGI Plugin v1.4"};
    if (host_version < 4) expected.push_back("FastCGI: Not supported version.");
    EXPECT_EQ(startup.logs, expected) << host_version;
  }
}

}  // namespace
}  // namespace kovra::plugins::fastcgi
