/*
 * Runs HttpServer end to end over real loopback sockets. Each test sets callbacks on a
 * RecordingListener that act as the worker, starts the server through the fixture on a port the
 * kernel picks, and drives it with raw client sockets. The callbacks read the handed Request,
 * queue answers with Send, and end each request with ResumeReading or Release; that last call
 * decides whether the next pipelined request on the connection is parsed. Checks cover the bytes
 * on the wire and the event lines the listener recorded, such as "accept", "complete", "send <id>
 * <n> bytes|file", "parse_error <id> <code>" and "close <id> <error>".
 */
#include "server/net/http_server.h"

#include <gtest/gtest.h>
#include <http_parser.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/net/io_threads.h"
#include "server/net/tests/net_test_support.h"

namespace kovra::net {
namespace {

using testing::Answer;
using testing::BodyOf;
using testing::ConnectTo;
using testing::HeadStart;
using testing::ReadExactly;
using testing::ReadResponse;
using testing::RangeOf;
using testing::ReadUntilClosed;
using testing::RecordingListener;
using testing::SendAll;
using testing::TemporaryFolder;
using testing::WaitUntil;
using testing::WriteFileOfSize;

// Sockets listening on the loopback port, as /proc/net/tcp lists them (state 0A: LISTEN).
size_t ListeningSocketsOnPort(uint16_t port) {
  // Each data line of the table starts with a slot, the local address, the remote address and the
  // state. The first line is a column header whose fields never match, so it adds nothing.
  std::ifstream table("/proc/net/tcp");
  char local[32];
  // The port is written as four uppercase hex digits, so port 8080 becomes the suffix "1F90" after
  // the address part.
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  size_t count = 0;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    // Extraction stops after the state column, and the remaining columns of the line are ignored.
    fields >> slot >> local_address >> remote_address >> state;
    // Only exact matches of both address and state are counted. Sockets that appear only in the
    // IPv6 table are not seen here.
    if (local_address == local && state == "0A") ++count;
  }
  return count;
}

// Fixture that owns one server and the listener it reports to. Tests set the listener's callbacks
// before calling StartServer.
class HttpServerTest : public ::testing::Test {
 protected:
  // Binds to port 0 so the kernel picks a free port, then stores the real port in port_ for the
  // clients to use.
  void StartServer(HttpServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(listener_, options);
    ASSERT_TRUE(server_->Start("127.0.0.1", 0).ok());
    port_ = server_->GetListenPort();
    ASSERT_NE(port_, 0);
  }

  // The worker's way of ending a request: next request on keep-alive, else release.
  void FinishRequest(HttpServer& server, ConnId id) {
    if (listener_.HandedRequest(id)->keep_alive) {
      server.ResumeReading(id);
    } else {
      server.Release(id);
    }
  }

  // Echoes each request's path as the body, so each client can tell that the answer it read
  // belongs to its own request.
  void AnswerWithPath() {
    listener_.on_message_complete = [this](HttpServer& server, ConnId id) {
      std::string path = listener_.HandedRequest(id)->path;
      server.Send(id, Answer(200, "OK", {}, path));
      FinishRequest(server, id);
    };
  }

  void TearDown() override { server_.reset(); }  // waits for every OnClose

  // Declared before server_ so that it is destroyed after it. The server is built holding this
  // listener, and members are destroyed in reverse order of declaration.
  RecordingListener listener_;
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
};

// Checks every accessor of a parsed head, the bytes of an answer built with extra headers, and
// that the connection ID is refused once its connection has closed.
TEST_F(HttpServerTest, RequestAccessorsAndResponseBytes) {
  // Values are copied out inside the callback, which runs on an I/O thread, and are checked on the
  // test thread only after the response has been read. missing_found starts true, so the check on
  // it fails if the callback never ran.
  struct Seen {
    std::string method, url, path, query, host, split, empty, remote;
    uint16_t version = 0, local_port = 0;
    ConnId id = 0;
    int64_t content_length = 0;
    bool keep_alive = false, missing_found = true;
    std::vector<std::pair<std::string, std::string>> headers;
  } seen;
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    seen.id = id;
    const Request& request = *listener_.HandedRequest(id);
    seen.method = request.method;
    seen.url = request.url;
    seen.path = request.path;
    seen.query = request.query;
    seen.host = request.Host();
    seen.version = request.version;
    seen.content_length = request.content_length;
    seen.keep_alive = request.keep_alive;
    seen.headers = request.headers;
    // The lookup ignores letter case: "x-SPLIT-header" finds the header sent as "X-Split-He" +
    // "ader".
    if (const std::string* split = request.FindHeader("x-SPLIT-header")) seen.split = *split;
    if (const std::string* empty = request.FindHeader("X-Empty")) seen.empty = *empty;
    seen.missing_found = request.FindHeader("X-Missing") != nullptr;
    uint16_t remote_port = 0;
    server.GetRemoteAddress(id, seen.remote, remote_port);
    std::string local;
    server.GetLocalAddress(id, local, seen.local_port);
    // The header with an empty name is expected to be dropped. The head shows X-A and X-B in the
    // order given, followed by the generated Content-Length of 5, the size of "hello".
    server.Send(id, Answer(200, "OK", {{"X-A", "1"}, {"", "skipped"}, {"X-B", "2"}}, "hello"));
    // Without this call the connection would not parse further input after this request.
    server.ResumeReading(id);
  };
  StartServer();
  int client = ConnectTo(port_);
  ASSERT_GE(client, 0);
  // The header name is split over two writes; the layer joins the pieces.
  ASSERT_TRUE(SendAll(client, "GET /dir/a%20b?x=1&y HTTP/1.1\r\nHost: example:8080\r\nX-Split-He"));
  // The pause makes it likely that the server sees the two writes as separate reads, so the header
  // name really is joined across reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(SendAll(client, "ader: one\r\nX-Empty:\r\nx-lower: v\r\n\r\n"));

  EXPECT_EQ(ReadResponse(client), HeadStart("200 OK") + "X-A: 1\r\nX-B: 2\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.url, "/dir/a%20b?x=1&y");
  EXPECT_EQ(seen.path, "/dir/a%20b");
  EXPECT_EQ(seen.query, "x=1&y");
  EXPECT_EQ(seen.host, "example:8080");
  EXPECT_EQ(seen.version, kHttp11);
  // The head handed to the server is tied to its connection.
  std::shared_ptr<const Request> handed = listener_.HandedRequest();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->server, server_.get());
  EXPECT_EQ(handed->conn_id, seen.id);
  EXPECT_EQ(handed->Host(), "example:8080");
  EXPECT_EQ(handed->path, seen.path);
  EXPECT_EQ(handed->headers, seen.headers);
  // A request with neither a Content-Length nor a body reports -1, not 0.
  EXPECT_EQ(seen.content_length, -1);
  EXPECT_TRUE(seen.keep_alive);
  EXPECT_EQ(seen.split, "one");
  EXPECT_EQ(seen.empty, "");
  EXPECT_FALSE(seen.missing_found);
  EXPECT_EQ(seen.remote, "127.0.0.1");
  EXPECT_EQ(seen.local_port, port_);
  std::vector<std::pair<std::string, std::string>> expected_headers = {
      {"Host", "example:8080"}, {"X-Split-Header", "one"}, {"X-Empty", ""}, {"x-lower", "v"}};
  EXPECT_EQ(seen.headers, expected_headers);
  ::close(client);
  EXPECT_TRUE(listener_.WaitForCount("close", 1));
  // After OnClose the ID is dead (the table lets it go once the handler has returned).
  EXPECT_FALSE(server_->Send(1, {.body = "x"}));
  std::string address;
  uint16_t port = 0;
  // Polled, because the address lookup can still succeed for a short while after OnClose.
  EXPECT_TRUE(WaitUntil([&] { return !server_->GetRemoteAddress(1, address, port); }));
}

// The well-known headers are found once as the head is parsed: by name in any letter case, a name
// split over two reads, and the first of duplicates, as a lookup by name finds it.
TEST_F(HttpServerTest, KnownHeadersAreFoundAtParseTime) {
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    server.Send(id, Answer(204, "No Content", {}, ""));
    server.ResumeReading(id);
  };
  StartServer();
  int client = ConnectTo(port_);
  ASSERT_GE(client, 0);
  // "hOST" must match kHost, and "Accept-Enc" is cut off so that its name is completed by the next
  // write.
  ASSERT_TRUE(SendAll(client, "GET / HTTP/1.1\r\nhOST: a\r\nAccept-Enc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This write carries two Range and two Cookie lines, where the first one must win. X-Range must
  // not match kRange, and If-Modified-Since is present with an empty value.
  ASSERT_TRUE(SendAll(client, "oding: gzip\r\nrange: bytes=0-1\r\nRange: bytes=2-3\r\nCookie: a=1\r\n"
                              "cookie: b=2\r\nIF-NONE-MATCH: \"x\"\r\nX-Range: no\r\nIf-Modified-Since:\r\n"
                              "Connection: keep-alive\r\n\r\n"));
  EXPECT_EQ(ReadResponse(client).substr(0, 12), "HTTP/1.1 204");
  std::shared_ptr<const Request> head = listener_.HandedRequest();
  ASSERT_TRUE(head);
  struct Case {
    KnownHeader header;
    const char* name;
    const char* value;  // nullptr: absent
  };
  // An entry with a null value must not be found. Content-Length, Transfer-Encoding and Expect are
  // among these, because the request carries none of them.
  const Case cases[] = {
      {KnownHeader::kHost, "Host", "a"},
      {KnownHeader::kAcceptEncoding, "Accept-Encoding", "gzip"},
      {KnownHeader::kRange, "Range", "bytes=0-1"},
      {KnownHeader::kCookie, "Cookie", "a=1"},
      {KnownHeader::kIfNoneMatch, "If-None-Match", "\"x\""},
      {KnownHeader::kIfModifiedSince, "If-Modified-Since", ""},
      {KnownHeader::kConnection, "Connection", "keep-alive"},
      {KnownHeader::kIfRange, "If-Range", nullptr},
      {KnownHeader::kContentType, "Content-Type", nullptr},
      {KnownHeader::kContentLength, "Content-Length", nullptr},
      {KnownHeader::kTransferEncoding, "Transfer-Encoding", nullptr},
      {KnownHeader::kExpect, "Expect", nullptr},
  };
  for (const Case& known : cases) {
    SCOPED_TRACE(known.name);
    const std::string* found = head->Find(known.header);
    // Both lookups must return the same pointer, that is the same stored value, not merely equal
    // text.
    EXPECT_EQ(found, head->FindHeader(known.name));
    if (known.value == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, known.value);
    }
  }
  ::close(client);
}

// The head's fields for an origin-form target, an absolute-form one (its host wins over the Host
// header) and an HTTP/1.0 request without a host.
TEST_F(HttpServerTest, HandedHeadFieldsForEveryTargetForm) {
  struct Case {
    const char* request;
    uint16_t version;
    bool keep_alive;
    const char* method;
    const char* path;
    const char* query;
    const char* host;
  };
  // The second case takes its host from the absolute URL, "other:81", not from the Host header
  // "h". The third case has no Host header at all, so Host() returns an empty string.
  const Case cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: h:1\r\n\r\n", kHttp11, true, "GET", "/a", "b=1", "h:1"},
      {"HEAD http://other:81/p?q HTTP/1.1\r\nHost: h\r\n\r\n", kHttp11, true, "HEAD", "/p", "q", "other:81"},
      {"GET /nohost HTTP/1.0\r\n\r\n", kHttp10, false, "GET", "/nohost", "", ""},
  };
  // The callback runs on an I/O thread while the test thread reads handed, so access is guarded by
  // this mutex.
  std::mutex mutex;
  std::vector<std::shared_ptr<const Request>> handed;
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    {
      std::lock_guard lock(mutex);
      handed.push_back(listener_.HandedRequest(id));
    }
    server.Send(id, Answer(200, "OK"));
    server.ResumeReading(id);
  };
  StartServer();
  for (const Case& which : cases) {
    int client = ConnectTo(port_);
    ASSERT_TRUE(SendAll(client, which.request));
    // Each response is read before the next client connects, so handed[i] belongs to cases[i].
    EXPECT_NE(ReadResponse(client), "");
    ::close(client);
  }
  EXPECT_TRUE(listener_.WaitForCount("close", 3));
  std::lock_guard lock(mutex);
  ASSERT_EQ(handed.size(), std::size(cases));
  for (size_t i = 0; i < handed.size(); ++i) {
    SCOPED_TRACE(cases[i].request);
    ASSERT_TRUE(handed[i]);
    EXPECT_EQ(handed[i]->version, cases[i].version);
    EXPECT_EQ(handed[i]->keep_alive, cases[i].keep_alive);
    EXPECT_EQ(handed[i]->method, cases[i].method);
    EXPECT_EQ(handed[i]->path, cases[i].path);
    EXPECT_EQ(handed[i]->query, cases[i].query);
    EXPECT_EQ(handed[i]->Host(), cases[i].host);
  }
  // The heads stay readable after their connections are gone; the IDs are dead.
  std::string address;
  uint16_t port = 0;
  // The first connection's ID, 1, must stop resolving once its connection is gone, while the heads
  // in handed are still checked above.
  EXPECT_TRUE(WaitUntil([&] { return !server_->GetRemoteAddress(1, address, port); }));
}

TEST_F(HttpServerTest, SharedBodyFollowsItsHeadAndIsReportedLikeFileBytes) {
  // The same shared body is sent twice without being rebuilt for the second response.
  auto body = std::make_shared<const std::string>(3000, 'b');
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    server.Send(id, Answer(200, "OK", {{"X-A", "1"}}, body));
    server.ResumeReading(id);
  };
  StartServer();
  int client = ConnectTo(port_);
  const std::string head = HeadStart("200 OK") + "X-A: 1\r\nContent-Length: 3000\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(ReadExactly(client, head.size() + body->size()), head + *body);
  }
  ::close(client);
  EXPECT_TRUE(listener_.WaitForCount("close", 1));
  // Each response reports its head as one "bytes" completion and its 3000-byte shared body as a
  // separate "file" completion, so two requests give two of each.
  EXPECT_EQ(listener_.Count("send 1 " + std::to_string(head.size()) + " bytes"), 2u);
  EXPECT_EQ(listener_.Count("send 1 3000 file"), 2u);
}

TEST_F(HttpServerTest, HeadCarriesContentLengthUnlessTheCallerGaveOne) {
  struct Case {
    std::vector<HeaderField> headers;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "abc", HeadStart("200 OK") + "Content-Length: 3\r\n\r\nabc"},
      {{{"Content-Length", "0"}}, "", HeadStart("200 OK") + "Content-Length: 0\r\n\r\n"},
      {{{"Transfer-Encoding", "chunked"}},
       "0\r\n\r\n",
       HeadStart("200 OK") + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      // In any letter case: a head never carries two lengths.
      {{{"content-length", "0"}}, "", HeadStart("200 OK") + "content-length: 0\r\n\r\n"},
      {{{"TRANSFER-ENCODING", "chunked"}}, "0\r\n\r\n", HeadStart("200 OK") + "TRANSFER-ENCODING: chunked\r\n\r\n0\r\n\r\n"},
      // A header that would split the head is left out.
      {{{"X-Bad", "a\r\nInjected: 1"}, {"X-Good", "b"}},
       "",
       HeadStart("200 OK") + "X-Good: b\r\nContent-Length: 0\r\n\r\n"},
      // Anywhere in a long text, a lone CR or LF, in a name too; a byte that only looks near is kept.
      {{{"X-Long", std::string(21, 'v') + "\n"},
        {"X-Long-Name-With-Break\r", "v"},
        {"X-Short", "a\rb"},
        {"X-Mid", "abcd\ne"},
        {"X\r", "v"},
        {"X-Near", "\x0b\x0c\x0e\x8a\x8d"}},
       "",
       HeadStart("200 OK") + "X-Near: \x0b\x0c\x0e\x8a\x8d\r\nContent-Length: 0\r\n\r\n"},
  };
  // Each request names its case by number: path "/3" picks cases[3].
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    const Case& which = cases[std::stoul(listener_.HandedRequest(id)->path.substr(1))];
    server.Send(id, Answer(200, "OK", which.headers, which.body));
    server.ResumeReading(id);
  };
  StartServer();
  int client = ConnectTo(port_);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(SendAll(client, "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The connection stays open between cases, so exactly the expected number of bytes is read
    // instead of reading until the connection closes.
    EXPECT_EQ(ReadExactly(client, cases[i].expected.size()), cases[i].expected);
  }
  ::close(client);
}

TEST_F(HttpServerTest, KeepAliveVerdictAndVersion) {
  struct Case {
    std::string request;
    uint16_t version;
    bool keep_alive;
  };
  // HTTP/1.1 defaults to keep-alive unless "Connection: close" is sent. HTTP/1.0 defaults to
  // closing unless "Connection: keep-alive" is sent.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", kHttp11, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", kHttp11, false},
      {"GET / HTTP/1.0\r\n\r\n", kHttp10, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kHttp10, true},
  };
  std::mutex mutex;
  std::vector<std::pair<uint16_t, bool>> seen;
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    {
      std::lock_guard lock(mutex);
      const std::shared_ptr<const Request> request = listener_.HandedRequest(id);
      seen.emplace_back(request->version, request->keep_alive);
    }
    server.Send(id, Answer(200, "OK"));
    // Cases whose verdict is false are released here, which is why the loop then expects the
    // server to close the stream.
    FinishRequest(server, id);
  };
  StartServer();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request);
    int client = ConnectTo(port_);
    ASSERT_TRUE(SendAll(client, cases[i].request));
    // The status line says HTTP/1.1 whatever the request's version.
    EXPECT_EQ(ReadResponse(client), HeadStart("200 OK") + "Content-Length: 0\r\n\r\n");
    {
      std::lock_guard lock(mutex);
      // The callback has already run by the time the response arrives, because the response is
      // sent from inside it, so exactly i + 1 verdicts are present.
      ASSERT_EQ(seen.size(), i + 1);
      EXPECT_EQ(seen[i].first, cases[i].version);
      EXPECT_EQ(seen[i].second, cases[i].keep_alive);
    }
    if (!cases[i].keep_alive) {
      EXPECT_TRUE(ReadUntilClosed(client));
    }
    ::close(client);
  }
}

TEST_F(HttpServerTest, PipelinedRequestsWaitForResumeReading) {
  std::atomic<ConnId> connection{0};
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    // The ID is stored so the test thread can resume the connection after checking that the second
    // request is still waiting.
    connection = id;
    std::string path = listener_.HandedRequest(id)->path;
    server.Send(id, Answer(200, "OK", {}, path));
    // No ResumeReading here: the test resumes.
  };
  StartServer();
  int client = ConnectTo(port_);
  ASSERT_TRUE(SendAll(client, "GET /first HTTP/1.1\r\nHost: a\r\n\r\nGET /second HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(BodyOf(ReadResponse(client)), "/first");
  // The second request is already in the socket, but only one completion may be reported before
  // ResumeReading is called.
  EXPECT_EQ(listener_.Count("complete"), 1u);
  ASSERT_TRUE(server_->ResumeReading(connection));
  EXPECT_EQ(BodyOf(ReadResponse(client)), "/second");
  EXPECT_EQ(listener_.Count("complete"), 2u);
  ::close(client);
}

TEST_F(HttpServerTest, BodyPiecesArriveDecoded) {
  struct Case {
    std::string request;
    int64_t content_length;
  };
  // The same body, "hello world", is sent once with a Content-Length and once in two chunks. Both
  // must reach the listener as the same 11 decoded bytes.
  const std::vector<Case> cases = {
      {"POST /u HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world", 11},
      {"POST /u HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", -1},
  };
  std::atomic<int64_t> content_length{0};
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    content_length = listener_.HandedRequest(id)->content_length;
    server.Send(id, Answer(200, "OK"));
    server.ResumeReading(id);
  };
  StartServer();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    int client = ConnectTo(port_);
    ASSERT_TRUE(SendAll(client, cases[i].request));
    EXPECT_EQ(ReadResponse(client), HeadStart("200 OK") + "Content-Length: 0\r\n\r\n");
    // The listener collects body pieces per connection, and each case uses a new connection whose
    // ID is i + 1.
    EXPECT_EQ(listener_.Body(i + 1), "hello world");
    // A chunked request carries no length, so the head reports -1.
    EXPECT_EQ(content_length, cases[i].content_length);
    ::close(client);
  }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    server.Send(id, Answer(201, "Created"));
    server.ResumeReading(id);
  };
  StartServer();
  int client = ConnectTo(port_);
  ASSERT_TRUE(SendAll(client, "PUT /f HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The interim answer is exactly 25 bytes: "HTTP/1.1" (8), a space (1), "100" (3), a space (1),
  // "Continue" (8) and two CR LF pairs (4).
  EXPECT_EQ(ReadExactly(client, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendAll(client, "data"));
  EXPECT_EQ(ReadResponse(client), HeadStart("201 Created") + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(listener_.Body(1), "data");
  // The interim answer is the layer's own: no OnSend for it.
  EXPECT_TRUE(listener_.WaitForCount("send", 1));
  ::close(client);
  EXPECT_TRUE(listener_.WaitForCount("close", 1));
  EXPECT_EQ(listener_.Count("send"), 1u);
}

TEST_F(HttpServerTest, HeadersCompleteErrorAnswersAndCloses) {
  // The worker's 413: answer from OnHeadersComplete, refuse the body.
  listener_.on_headers_complete = [this](HttpServer& server, ConnId id) {
    // Bodies of up to 10 bytes are accepted. The 1000 announced here exceed that, so the request
    // is answered with 413 and the connection is released.
    if (listener_.HandedRequest(id)->content_length <= 10) return EventResult::kOk;
    server.Send(id, Answer(413, "Request Entity Too Large", {{"Connection", "close"}}));
    server.Release(id);
    // Returning kError makes the server stop reading this request. The body is never delivered and
    // the message never completes, as the checks below expect.
    return EventResult::kError;
  };
  StartServer();
  int client = ConnectTo(port_);
  ASSERT_TRUE(SendAll(client, "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n" +
                                  std::string(1000, 'x')));
  EXPECT_EQ(ReadResponse(client),
            HeadStart("413 Request Entity Too Large") + "Connection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(ReadUntilClosed(client));
  EXPECT_EQ(listener_.Count("complete"), 0u);
  EXPECT_EQ(listener_.Body(1), "");
  ::close(client);
}

TEST_F(HttpServerTest, ParseErrorIsReportedAnsweredAndClosed) {
  struct Case {
    std::string request;
    int error_code;
  };
  // Each entry pairs a request with the http_parser error code the listener must report for it.
  // Some of these are refused by added strict checks rather than by the parser itself, and those
  // are reported as HPE_STRICT or as token errors.
  const std::vector<Case> cases = {
      {"GARBAGE / HTTP/1.1\r\n\r\n", HPE_INVALID_METHOD},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", HPE_INVALID_CHUNK_SIZE},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(100 * 1024, 'a') + "\r\n\r\n", HPE_HEADER_OVERFLOW},
      // Framing the lenient parser would let through.
      {"GET /" + std::string(65535, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", HPE_INVALID_PATH},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", HPE_INVALID_HEADER_TOKEN},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n  folded\r\n\r\n", HPE_INVALID_HEADER_TOKEN},
      {"GET / HTTP/1.1\r\nHost: a\r\nhOsT: b\r\n\r\n", HPE_INVALID_HEADER_TOKEN},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", HPE_STRICT},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX T: 1\r\n\r\n",
       HPE_INVALID_HEADER_TOKEN},  // a trailer
      // Transfer codings read otherwise than the client meant.
      {"POST / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       HPE_STRICT},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       HPE_STRICT},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       HPE_INVALID_TRANSFER_ENCODING},
  };
  // The handler queues a 400 answer and returns kError. The server must still write that answer
  // before it closes the connection.
  listener_.on_parse_error = [](HttpServer& server, ConnId id, int) {
    server.Send(id, Answer(400, "Bad Request", {{"Connection", "close"}}));
    return EventResult::kError;
  };
  StartServer();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    int client = ConnectTo(port_);
    ASSERT_TRUE(SendAll(client, cases[i].request));
    EXPECT_EQ(ReadResponse(client), HeadStart("400 Bad Request") + "Connection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(ReadUntilClosed(client));
    ::close(client);
    // Each case uses a new connection, so its ID is i + 1. Its close line is awaited before the
    // parse_error count for it is checked.
    EXPECT_TRUE(listener_.WaitForCount("close " + std::to_string(i + 1), 1));
    EXPECT_EQ(listener_.Count("parse_error " + std::to_string(i + 1) + " " + std::to_string(cases[i].error_code)), 1u);
  }
  // No case may reach message completion, including those whose framing a lenient parser would
  // have accepted.
  EXPECT_EQ(listener_.Count("complete"), 0u);
}

TEST_F(HttpServerTest, ReleaseFlushesThenClosesAndRefusesFurtherSends) {
  std::atomic<bool> send_after_release{true};
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    server.Send(id, Answer(200, "OK", {}, "bye"));
    // Release lets the queued "bye" answer be written and then closes the connection.
    server.Release(id);
    // Any Send after Release is expected to return false, and the flag starts true so the check
    // fails if this line never ran.
    send_after_release = server.Send(id, {.body = "more"});
  };
  StartServer();
  int client = ConnectTo(port_);
  // A second pipelined request is never parsed after the release.
  ASSERT_TRUE(SendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string received;
  EXPECT_TRUE(ReadUntilClosed(client, &received));
  EXPECT_EQ(received, HeadStart("200 OK") + "Content-Length: 3\r\n\r\nbye");
  EXPECT_FALSE(send_after_release);
  ::close(client);
  EXPECT_TRUE(listener_.WaitForCount("close", 1));
  // Only the first pipelined request reaches the listener.
  EXPECT_EQ(listener_.Count("complete"), 1u);
}

TEST_F(HttpServerTest, ManyConnectionsAtOnce) {
  AnswerWithPath();
  StartServer();
  constexpr int kClients = 200;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    // All 200 connections are opened before any request is sent, so they are all open at the same
    // time.
    clients.push_back(ConnectTo(port_));
    ASSERT_GE(clients.back(), 0);
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(SendAll(clients[i], "GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(BodyOf(ReadResponse(clients[i])), "/c" + std::to_string(i));
  // The connections are all kept alive after their answers, so the server still counts every one
  // of them.
  EXPECT_EQ(server_->GetConnectionCount(), static_cast<uint32_t>(kClients));
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(listener_.WaitForCount("close", kClients));
  EXPECT_EQ(listener_.Count("close"), static_cast<size_t>(kClients));
  EXPECT_EQ(listener_.Count("accept"), static_cast<size_t>(kClients));
}

// Each answered request's completions come after its handler returned and before the next request's
// events, whether the next request was already read with it (pipelined) or arrives later in pieces.
TEST_F(HttpServerTest, PipelinedRequestsAnsweredAndResumedInTurn) {
  std::atomic<bool> inside_call{false};
  std::atomic<bool> raised_inside_call{false};
  // A completion raised while the message handler is still running would set raised_inside_call.
  listener_.on_send = [&](HttpServer&, ConnId, const char*, size_t) {
    if (inside_call) raised_inside_call = true;
  };
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    inside_call = true;
    // The path is sent as a shared body, which the server reports as its own completion after the
    // head's.
    server.Send(id, Answer(200, "OK", {}, std::make_shared<const std::string>(listener_.HandedRequest(id)->path)));
    FinishRequest(server, id);
    inside_call = false;
  };
  StartServer();
  int client = ConnectTo(port_);
  constexpr int kPipelined = 300;
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  // The final request is cut inside "Host", so its head is only completed by the later write.
  requests += "GET /tail HTTP/1.1\r\nHo";
  ASSERT_TRUE(SendAll(client, requests));
  for (int i = 0; i < kPipelined; ++i) ASSERT_EQ(BodyOf(ReadResponse(client)), "/" + std::to_string(i));
  // "Connection: close" makes FinishRequest release the connection after /tail, so the server then
  // closes the stream.
  ASSERT_TRUE(SendAll(client, "st: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(BodyOf(ReadResponse(client)), "/tail");
  EXPECT_TRUE(ReadUntilClosed(client));
  ::close(client);
  ASSERT_TRUE(listener_.WaitForCount("close", 1));
  EXPECT_FALSE(raised_inside_call);
  std::vector<std::string> order;
  for (const auto& line : listener_.Lines()) {
    if (line.rfind("complete", 0) == 0 || line.rfind("send", 0) == 0) order.push_back(line.substr(0, line.find(' ')));
  }
  // Each of the 300 pipelined requests plus the tail gives one complete and two sends (head, then
  // body): 3 * 301 = 903 lines.
  ASSERT_EQ(order.size(), 3u * (kPipelined + 1));
  // The order must be complete, send, send for every request, with no completion of one request
  // falling after the next request's events.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 3 == 0 ? "complete" : "send") << i;
}

TEST_F(HttpServerTest, SendCompletionsOnePerOperationAndNeverInsideTheCall) {
  TemporaryFolder folder;
  std::string path = folder.path() + "/data.bin";
  std::string content = WriteFileOfSize(path, 2000);
  std::atomic<bool> inside_call{false};
  std::atomic<bool> raised_inside_call{false};
  std::atomic<bool> all_accepted{false};
  listener_.on_send = [&](HttpServer&, ConnId, const char*, size_t) {
    if (inside_call) raised_inside_call = true;
  };
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    inside_call = true;
    // A Send with a body and no head writes only the raw bytes "abc".
    bool accepted = server.Send(id, {.body = "abc"});
    // A string body travels with its head, so it gives a single "bytes" completion whose size
    // includes the 2 body bytes.
    accepted &= server.Send(id, Answer(200, "OK", {}, "xy"));
    // RangeOf takes a path, an offset and a length. This call queues bytes 10 to 109 of the file
    // with no head, giving one "100 file" completion.
    accepted &= server.Send(id, {.body = RangeOf(path, 10, 100)});
    // A file body gives two completions, one for the head bytes and one for the 1000 file bytes.
    accepted &= server.Send(id, Answer(200, "OK", {}, RangeOf(path, 0, 1000)));
    inside_call = false;
    all_accepted = accepted;
    server.Release(id);
  };
  StartServer();
  int client = ConnectTo(port_);
  ASSERT_TRUE(SendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string received;
  EXPECT_TRUE(ReadUntilClosed(client, &received));
  ::close(client);
  EXPECT_TRUE(listener_.WaitForCount("close", 1));
  EXPECT_TRUE(all_accepted);
  EXPECT_FALSE(raised_inside_call);

  std::string response = HeadStart("200 OK") + "Content-Length: 2\r\n\r\nxy";
  std::string file_head = HeadStart("200 OK") + "Content-Length: 1000\r\n\r\n";
  // The four operations reach the wire in the order they were queued.
  EXPECT_EQ(received, "abc" + response + content.substr(10, 100) + file_head + content.substr(0, 1000));
  std::vector<std::string> sends;
  for (const auto& line : listener_.Lines()) {
    if (line.rfind("send", 0) == 0) sends.push_back(line);
  }
  std::vector<std::string> expected = {
      "send 1 3 bytes",
      "send 1 " + std::to_string(response.size()) + " bytes",
      "send 1 100 file",
      "send 1 " + std::to_string(file_head.size()) + " bytes",
      "send 1 1000 file",
  };
  EXPECT_EQ(sends, expected);
}

TEST_F(HttpServerTest, SendsFromAnotherThreadKeepTheirOrder) {
  std::atomic<ConnId> connection{0};
  // The request is never answered here. All writes come from the thread started below.
  listener_.on_message_complete = [&](HttpServer&, ConnId id) { connection = id; };
  StartServer();
  int client = ConnectTo(port_);
  ASSERT_TRUE(SendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return connection != 0; }));
  std::string expected;
  std::thread plugin([&] {
    for (int i = 0; i < 500; ++i) {
      std::string piece = std::to_string(i) + ",";
      // Sends from this thread are not tied to any I/O thread. Their bytes must reach the client
      // in call order.
      server_->Send(connection, {.body = piece});
    }
    // Release is queued after all 500 sends, so every piece is written before the connection
    // closes.
    server_->Release(connection);
  });
  plugin.join();
  for (int i = 0; i < 500; ++i) expected += std::to_string(i) + ",";
  std::string received;
  EXPECT_TRUE(ReadUntilClosed(client, &received));
  EXPECT_EQ(received, expected);
  // Each of the 500 sends reports its own completion.
  EXPECT_TRUE(listener_.WaitForCount("send", 500));
  ::close(client);
}

// What a sender bounds its memory by: bytes queued and not yet written, which a client that does not
// read keeps high, that fall to 0 once it has read them, and that a gone connection no longer holds.
TEST_F(HttpServerTest, GetUnsentBytesCountsQueuedBytesUntilWritten) {
  // 8 << 20 is 8,388,608 bytes.
  constexpr size_t kBody = 8 << 20;  // far beyond what the socket buffers take
  std::atomic<ConnId> connection{0};
  listener_.on_message_complete = [&](HttpServer&, ConnId id) { connection = id; };
  StartServer();
  int client = ConnectTo(port_, 16 * 1024);
  ASSERT_TRUE(SendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return connection != 0; }));
  ASSERT_TRUE(server_->Send(connection, {.body = std::string(kBody, 'q')}));
  // The client has not read yet, so some of the body is still queued. The count can never exceed
  // what was queued.
  EXPECT_GT(server_->GetUnsentBytes(connection), 0u);
  EXPECT_LE(server_->GetUnsentBytes(connection), kBody);
  EXPECT_EQ(ReadExactly(client, kBody).size(), kBody);
  // The client can hold the last bytes before the I/O thread has counted their write as done.
  EXPECT_TRUE(WaitUntil([&] { return server_->GetUnsentBytes(connection) == 0; }));

  ASSERT_TRUE(server_->Send(connection, {.body = std::string(kBody, 'r')}));
  ASSERT_TRUE(WaitUntil([&] { return server_->GetUnsentBytes(connection) > 0; }));
  // SO_LINGER with a zero timeout makes close reset the connection instead of ending it in order.
  linger abort_on_close{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(client);
  EXPECT_TRUE(listener_.WaitForCount("close", 1));
  // The connection is gone, so its queued bytes no longer count.
  EXPECT_EQ(server_->GetUnsentBytes(connection), 0u);
}

TEST_F(HttpServerTest, SendFileRangeByteForByte) {
  TemporaryFolder folder;
  // The sizes are an empty file, 1000 bytes, exactly 64 KiB, one byte past 64 KiB, and 5 MiB plus
  // 17 bytes.
  const std::vector<size_t> sizes = {0, 1000, 64 * 1024, 64 * 1024 + 1, 5 * 1024 * 1024 + 17};
  std::vector<std::string> contents;
  for (size_t size : sizes) contents.push_back(WriteFileOfSize(folder.path() + "/" + std::to_string(size), size));
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    // The path "/1000" names the file written with 1000 bytes.
    std::string file = folder.path() + listener_.HandedRequest(id)->path;
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Seeking to the end returns the file size, which becomes the range length.
    off_t size = ::lseek(fd.get(), 0, SEEK_END);
    // The descriptor is moved into the FileRange, so the server owns it from here on.
    server.Send(id, Answer(200, "OK", {{"Content-Type", "application/octet-stream"}}, FileRange{std::move(fd), 0, size}));
    server.ResumeReading(id);
  };
  StartServer();
  int client = ConnectTo(port_);
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    ASSERT_TRUE(SendAll(client, "GET /" + std::to_string(sizes[i]) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string response = ReadResponse(client);
    EXPECT_EQ(response.substr(0, response.find("\r\n\r\n") + 4),
              HeadStart("200 OK") + "Content-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(sizes[i]) + "\r\n\r\n");
    EXPECT_TRUE(BodyOf(response) == contents[i]);
  }
  ::close(client);
  EXPECT_TRUE(listener_.WaitForCount("close", 1));
  // Each response gives a head completion and a file completion, even the empty file: 5 sizes * 2
  // = 10.
  EXPECT_EQ(listener_.Count("send"), 2 * sizes.size());
}

TEST_F(HttpServerTest, FileShorterThanAnnouncedNeverHangs) {
  TemporaryFolder folder;
  std::string small = folder.path() + "/small";
  std::string large = folder.path() + "/large";
  WriteFileOfSize(small, 100);
  constexpr size_t kLargeSize = 24 * 1024 * 1024;
  WriteFileOfSize(large, kLargeSize);
  std::atomic<int> refused{0};
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    // Announced lengths beyond the end of the file are refused before anything is sent.
    refused += !server.Send(id, Answer(200, "OK", {}, RangeOf(small, 0, 101)));
    refused += !server.Send(id, Answer(200, "OK", {}, RangeOf(small, 0, 1 << 20)));
    // 51 bytes from offset 50 ends at byte 101, which is also one past the end of the file.
    refused += !server.Send(id, {.body = RangeOf(small, 50, 51)});
    server.Send(id, Answer(200, "OK", {}, RangeOf(large, 0, kLargeSize)));
  };
  StartServer();
  int client = ConnectTo(port_, 16 * 1024);
  ASSERT_TRUE(SendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The head is "Content-Length: " followed by the 8 digits of 25,165,824 and two CR LF pairs (4
  // bytes).
  std::string head = ReadExactly(client, std::string(HeadStart("200 OK") + "Content-Length: ").size() +
                                             std::to_string(kLargeSize).size() + 4);
  EXPECT_EQ(head, HeadStart("200 OK") + "Content-Length: " + std::to_string(kLargeSize) + "\r\n\r\n");
  // Truncated while the body is on its way: the client gets less and then the end of the stream.
  ASSERT_EQ(::truncate(large.c_str(), 1024 * 1024), 0);
  std::string body;
  EXPECT_TRUE(ReadUntilClosed(client, &body));
  EXPECT_LT(body.size(), kLargeSize);
  // The count is taken only after the stream has ended, when the handler is known to have run.
  EXPECT_EQ(refused, 3);
  EXPECT_TRUE(listener_.WaitForCount("close", 1));
  // Close lines end with an error number, and 0 would mean an orderly end.
  EXPECT_EQ(listener_.Count("close 1 0"), 0u);  // ended with an error
  ::close(client);
}

TEST_F(HttpServerTest, ClientGoneMidTransfer) {
  TemporaryFolder folder;
  std::string path = folder.path() + "/big";
  constexpr size_t kSize = 24 * 1024 * 1024;
  WriteFileOfSize(path, kSize);
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    server.Send(id, Answer(200, "OK", {}, RangeOf(path, 0, kSize)));
    server.ResumeReading(id);
  };
  StartServer();
  int client = ConnectTo(port_, 16 * 1024);
  ASSERT_TRUE(SendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // At least part of the response arrives before the client goes away.
  EXPECT_FALSE(ReadExactly(client, 1000).empty());
  linger abort_on_close{1, 0};  // reset instead of an orderly close
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(client);
  EXPECT_TRUE(listener_.WaitForCount("close", 1));
  // Destroying the server must not raise a second close for the same connection.
  server_.reset();
  EXPECT_EQ(listener_.Count("close"), 1u);
  EXPECT_LE(listener_.Count("send"), 1u);  // the head at most; the body never completed
}

// Nothing reads the socket while the server works on a request, yet a client that goes away then
// must not hold its connection until the server answers, which may be never.
TEST_F(HttpServerTest, ClientGoneWhileTheServerWorksIsClosed) {
  std::mutex mutex;
  std::vector<ConnId> working;
  listener_.on_message_complete = [&](HttpServer&, ConnId id) {
    std::lock_guard lock(mutex);
    // The ID is kept so the test can try a late answer after the client has gone.
    working.push_back(id);  // never answered
  };
  StartServer();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    size_t closes_before = listener_.Count("close");
    int client = ConnectTo(port_);
    // A second, pipelined request waits unread in the socket.
    ASSERT_TRUE(SendAll(client, "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mutex);
      // The count is cumulative across iterations. The orderly close pass expects 1 request; the
      // reset pass sees both of its requests parsed, for a total of 2.
      return working.size() == (reset ? 2u : 1u);
    }));
    if (reset) {
      linger abort_on_close{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ::close(client);
    EXPECT_TRUE(listener_.WaitForCount("close", closes_before + 1));
    std::lock_guard lock(mutex);
    // Once the server has closed the connection, an answer for it must be refused.
    EXPECT_FALSE(server_->Send(working.back(), Answer(200, "Late")));
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->GetConnectionCount() == 0; }));
}

TEST_F(HttpServerTest, TimeoutsCloseStalledButNotBusyConnections) {
  TemporaryFolder folder;
  std::string big = folder.path() + "/big";
  constexpr size_t kBigSize = 16 * 1024 * 1024;
  WriteFileOfSize(big, kBigSize);
  HttpServerOptions options;
  // A head must be complete within 100 ms, and a connection with nothing to do is closed after 150
  // ms.
  options.header_timeout = std::chrono::milliseconds(100);
  options.idle_timeout = std::chrono::milliseconds(150);
  std::atomic<ConnId> busy{0};
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    const std::string path = listener_.HandedRequest(id)->path;
    if (path == "/busy") {
      // A connection whose request is still with the handler must not time out.
      busy = id;  // answered later by the test, long after every timeout
      return;
    }
    if (path == "/big") {
      server.Send(id, Answer(200, "OK", {}, RangeOf(big, 0, kBigSize)));
    } else {
      server.Send(id, Answer(200, "OK"));
    }
    server.ResumeReading(id);
  };
  StartServer(options);
  int busy_client = ConnectTo(port_);
  ASSERT_TRUE(SendAll(busy_client, "GET /busy HTTP/1.1\r\nHost: a\r\n\r\n"));
  // This connection never sends the blank line that ends its head.
  int slow_head = ConnectTo(port_);
  ASSERT_TRUE(SendAll(slow_head, "GET / HTTP/1.1\r\nHost: a"));
  // This connection is answered and then sends nothing more.
  int idle = ConnectTo(port_);
  ASSERT_TRUE(SendAll(idle, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(ReadResponse(idle), HeadStart("200 OK") + "Content-Length: 0\r\n\r\n");
  // This connection is opened and never sends anything.
  int silent = ConnectTo(port_);
  // Asks for a large body and never reads it.
  int never_reads = ConnectTo(port_, 16 * 1024);
  ASSERT_TRUE(SendAll(never_reads, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));

  EXPECT_TRUE(ReadUntilClosed(slow_head));
  EXPECT_TRUE(ReadUntilClosed(idle));
  EXPECT_TRUE(ReadUntilClosed(silent));
  // slow_head, idle, silent and never_reads are the four connections expected to close. The busy
  // one must stay open.
  EXPECT_TRUE(listener_.WaitForCount("close", 4));
  EXPECT_EQ(listener_.Count("close"), 4u);
  for (const auto& line : listener_.Lines()) {
    if (line.rfind("close", 0) == 0) {
      // Every close caused by a timeout reports ETIMEDOUT.
      EXPECT_EQ(line.substr(line.rfind(' ') + 1), std::to_string(ETIMEDOUT)) << line;
    }
  }
  EXPECT_EQ(listener_.Count("close " + std::to_string(busy.load())), 0u);
  ASSERT_NE(busy.load(), 0u);
  // The handler never answered, so the test answers now, long after every timeout, and expects the
  // connection to still accept it.
  ASSERT_TRUE(server_->Send(busy, Answer(200, "Done")));
  ASSERT_TRUE(server_->ResumeReading(busy));
  EXPECT_EQ(ReadResponse(busy_client), HeadStart("200 Done") + "Content-Length: 0\r\n\r\n");
  for (int fd : {busy_client, slow_head, idle, silent, never_reads}) ::close(fd);
  // Closing the busy client gives the fifth close.
  EXPECT_TRUE(listener_.WaitForCount("close", 5));
}

TEST_F(HttpServerTest, LongTransferAfterResumeIsNotIdle) {
  TemporaryFolder folder;
  std::string path = folder.path() + "/big";
  constexpr size_t kSize = 24 * 1024 * 1024;
  std::string content = WriteFileOfSize(path, kSize);
  HttpServerOptions options;
  // Long enough that a client starved of CPU on a loaded machine (many sanitizer builds of the
  // tests at once) does not look stalled.
  options.header_timeout = std::chrono::milliseconds(2000);
  options.idle_timeout = std::chrono::milliseconds(2000);
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    server.Send(id, Answer(200, "OK", {}, RangeOf(path, 0, kSize)));
    server.ResumeReading(id);  // ready for the next request while the body is still on its way
  };
  StartServer(options);
  // 256 KiB reads with 40 ms pauses over 24 MiB make 96 reads, at least 3.84 s of sleeping against
  // the 2 s idle timeout.
  int client = ConnectTo(port_, 64 * 1024);
  ASSERT_TRUE(SendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string head = HeadStart("200 OK") + "Content-Length: " + std::to_string(kSize) + "\r\n\r\n";
  EXPECT_EQ(ReadExactly(client, head.size()), head);
  // A steady reader with short pauses: the whole transfer outlasts the idle timeout several times.
  std::string body;
  while (body.size() < kSize) {
    std::string piece = ReadExactly(client, std::min<size_t>(256 * 1024, kSize - body.size()));
    // An empty piece means the stream ended early, and the size check below then fails.
    if (piece.empty()) break;
    body += piece;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_EQ(body.size(), kSize);
  EXPECT_TRUE(body == content);
  ::close(client);
}

TEST_F(HttpServerTest, ConnectionsBeyondMaxConnAreClosedWithoutEvents) {
  AnswerWithPath();
  HttpServerOptions options;
  options.max_connections = 2;
  StartServer(options);
  int first = ConnectTo(port_);
  int second = ConnectTo(port_);
  // Both accepts must be seen first, so that the third connection is surely the one over the limit
  // of 2.
  ASSERT_TRUE(listener_.WaitForCount("accept", 2));
  int third = ConnectTo(port_);
  // The connection over the limit is closed by the server.
  EXPECT_TRUE(ReadUntilClosed(third));
  ASSERT_TRUE(SendAll(first, "GET /still-served HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(BodyOf(ReadResponse(first)), "/still-served");
  // The refused connection raises no accept event.
  EXPECT_EQ(listener_.Count("accept"), 2u);
  for (int fd : {first, second, third}) ::close(fd);
  // Only two closes are expected, because the refused connection raised no events at all.
  EXPECT_TRUE(listener_.WaitForCount("close", 2));
  // A place is free again.
  int fourth = ConnectTo(port_);
  ASSERT_TRUE(SendAll(fourth, "GET /fourth HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(BodyOf(ReadResponse(fourth)), "/fourth");
  ::close(fourth);
}

TEST_F(HttpServerTest, AcceptErrorRefusesTheConnection) {
  // Refusing in OnAccept closes the connection. A close event is still reported for it, as the
  // check below expects.
  listener_.on_accept = [](HttpServer&, ConnId) { return EventResult::kError; };
  StartServer();
  int client = ConnectTo(port_);
  EXPECT_TRUE(ReadUntilClosed(client));
  EXPECT_TRUE(listener_.WaitForCount("close", 1));
  // No "handshake" event may follow a refused accept.
  EXPECT_EQ(listener_.Count("handshake"), 0u);
  ::close(client);
}

TEST_F(HttpServerTest, SecondServerOnATakenPortFailsToStart) {
  StartServer();
  HttpServer second(listener_, {});
  // The worker logs these texts after "Unable to start server #n : ".
  const platform::Status taken = second.Start("127.0.0.1", port_);
  EXPECT_EQ(taken.error_number(), EADDRINUSE);
  EXPECT_EQ(taken.ToString(), std::strerror(EADDRINUSE));
  HttpServer bad_address(listener_, {});
  EXPECT_EQ(bad_address.Start("not an address", 0).ToString(), "invalid listening address not an address");
  // A second Start on a running server fails with its own text rather than rebinding.
  EXPECT_EQ(server_->Start("127.0.0.1", 0).ToString(), "server already started");
}

// Every I/O thread accepts from the server's one listening socket: while a handler holds one thread,
// every new connection is served by another.
TEST_F(HttpServerTest, NewConnectionsDoNotWaitBehindABusyThread) {
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  listener_.on_message_complete = [&](HttpServer& server, ConnId id) {
    std::string path = listener_.HandedRequest(id)->path;
    if (path == "/hold") {
      holding = true;
      // This handler holds its I/O thread until the test sets release.
      WaitUntil([&] { return release.load(); });
    }
    server.Send(id, Answer(200, "OK", {}, path));
    FinishRequest(server, id);
  };
  StartServer();
  // Skipped when only one I/O thread exists, because no other thread could serve new connections.
  if (IoWorkerCount() < 2) GTEST_SKIP() << "one I/O thread";
  // One listening socket is shared by all threads, not one socket per thread on the same port.
  EXPECT_EQ(ListeningSocketsOnPort(port_), 1u);
  int held = ConnectTo(port_);
  ASSERT_TRUE(SendAll(held, "GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  for (int i = 0; i < 16; ++i) {
    int client = ConnectTo(port_);
    ASSERT_TRUE(SendAll(client, "GET /other HTTP/1.1\r\nHost: a\r\n\r\n"));
    // Each of these 16 connections is answered while the held request still occupies one thread.
    EXPECT_EQ(BodyOf(ReadResponse(client)), "/other") << "connection " << i;
    ::close(client);
  }
  release = true;
  // The held request is answered once it is let go.
  EXPECT_EQ(BodyOf(ReadResponse(held)), "/hold");
  ::close(held);
}

// The CR LF after chunk data is checked also when a read ends inside the chunk's data or its CR LF.
TEST_F(HttpServerTest, ChunkDataEndIsCheckedAcrossReads) {
  struct Case {
    std::string first;
    std::string rest;
    bool refused;
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The two accepted cases end the first read after "abc" and after "abc\r". The two refused cases
  // put other bytes where the CR LF belongs.
  const std::vector<Case> cases = {
      {head + "3\r\nabc", "\r\n0\r\n\r\n", false},
      {head + "3\r\nabc\r", "\n0\r\n\r\n", false},
      {head + "3\r\nabc", "XY0\r\n\r\n", true},
      {head + "3\r\nabc\r", "X0\r\n\r\n", true},
  };
  listener_.on_message_complete = [](HttpServer& server, ConnId id) {
    server.Send(id, Answer(200, "OK", {}, "ok"));
    server.Release(id);
  };
  listener_.on_parse_error = [](HttpServer& server, ConnId id, int) {
    server.Send(id, Answer(400, "Bad Request", {{"Connection", "close"}}));
    return EventResult::kError;
  };
  StartServer();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Each case uses a new connection, and this server numbers its connections from 1.
    const ConnId id = i + 1;
    int client = ConnectTo(port_);
    ASSERT_TRUE(SendAll(client, cases[i].first));
    // Waiting until "abc" has been delivered makes sure the rest of the request arrives in a later
    // read.
    ASSERT_TRUE(WaitUntil([&] { return listener_.Body(id) == "abc"; }));  // the first read is parsed
    ASSERT_TRUE(SendAll(client, cases[i].rest));
    std::string response = ReadResponse(client);
    EXPECT_EQ(response.substr(0, 12), cases[i].refused ? "HTTP/1.1 400" : "HTTP/1.1 200");
    ::close(client);
    EXPECT_TRUE(listener_.WaitForCount("close " + std::to_string(id), 1));
    // Only the refused cases report HPE_STRICT, each exactly once for its connection.
    EXPECT_EQ(listener_.Count("parse_error " + std::to_string(id) + " " + std::to_string(HPE_STRICT)),
              cases[i].refused ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kovra::net
