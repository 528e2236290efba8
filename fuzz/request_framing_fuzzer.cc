// Request framing through the real network layer: bytes go to a live server on loopback, whose
// handlers read every request field and answer each complete request. Every answer on the wire must
// be a well-formed response, and the server must neither fault nor leak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/net/http_server.h"
#include "server/worker/response_head_text.h"

using namespace kovra::net;

namespace {

// A head as the worker writes it, with its head writer.
std::string Head(int status, std::string_view reason, const std::vector<HeaderField>& headers, uint64_t length) {
  kovra::ResponseHeadFrame frame;
  frame.status = status;
  frame.reason = reason;
  frame.date = "D";
  frame.content_length = length;
  return kovra::WriteResponseHead(frame, headers);
}

class AnsweringListener : public HttpServerListener {
 public:
  EventResult OnHeadersComplete(HttpServer& server, ConnId id, const std::shared_ptr<const Request>& request) override {
    // Read every field of the handed head the request road uses.
    std::string value, address;
    uint16_t port = 0;
    for (const char* name : {"Host", "Transfer-Encoding"}) {
      if (const std::string* found = request->FindHeader(name)) value = *found;
    }
    for (const auto& [name, field] : request->headers) value = name + field;
    value = request->method + request->path + request->query + request->url + std::string(request->Host());
    value += std::to_string(request->content_length) + std::to_string(request->version);
    server.GetRemoteAddress(id, address, port);
    keep_alive_[id] = request->keep_alive;
    return EventResult::kOk;
  }
  EventResult OnMessageComplete(HttpServer& server, ConnId id) override {
    const bool keep = keep_alive_[id];
    server.Send(id, {Head(200, "OK", {{"Content-Type", "text/plain"}}, 2), "ok"});
    keep ? server.ResumeReading(id) : server.Release(id);
    return EventResult::kOk;
  }
  EventResult OnParseError(HttpServer& server, ConnId id, int, const char*) override {
    server.Send(id, {Head(400, "Bad Request", {}, 0)});
    return EventResult::kError;
  }
  EventResult OnClose(HttpServer&, ConnId id, int) override {
    keep_alive_.erase(id);
    return EventResult::kOk;
  }

 private:
  // The keep-alive verdict of each connection's current request. One I/O thread runs every event.
  std::unordered_map<ConnId, bool> keep_alive_;
};

HttpServer& Server() {
  static AnsweringListener listener;
  static HttpServer* server = [] {
    HttpServerOptions options;
    options.header_timeout = std::chrono::milliseconds(500);
    options.idle_timeout = std::chrono::milliseconds(500);
    options.release_delay = std::chrono::milliseconds(100);
    StartIoThreads(1);
    auto* started = new HttpServer(listener, options);
    if (!started->Start("127.0.0.1", 0).ok()) kovra::fuzz::PropertyFailed("server did not start");
    return started;
  }();
  return *server;
}

// Sends the input, ends the write side and reads until the server closes.
std::string Exchange(uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval patience{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      received.append(buffer, static_cast<size_t>(count));
    }
  }
  ::close(fd);
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpServer& server = Server();
  const std::string answer = Exchange(server.GetListenPort(), kovra::fuzz::AsText(data, size));
  // Whatever came back is a sequence of our own answers.
  std::string_view rest = answer;
  while (!rest.empty()) {
    KOVRA_FUZZ_CHECK(rest.substr(0, 9) == "HTTP/1.1 ");
    const size_t head_end = rest.find("\r\n\r\n");
    KOVRA_FUZZ_CHECK(head_end != std::string_view::npos);
    const bool ok = rest.substr(9, 3) == "200";
    rest.remove_prefix(head_end + 4);
    if (ok) {
      KOVRA_FUZZ_CHECK(rest.substr(0, 2) == "ok");
      rest.remove_prefix(2);
    }
  }
  return 0;
}
