// Test listener and raw-socket client helpers for the network layer's tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "server/config/process_globals.h"
#include "server/net/http_server.h"
#include "server/worker/response_head_text.h"

namespace kovra::net::testing {

// Upper bound for waiting on an event, only so that a broken build fails instead of hanging.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Records every event as a text line ("close 3 0") and lets tests plug in behaviour.
class RecordingListener : public HttpServerListener {
 public:
  std::function<EventResult(HttpServer&, ConnId)> on_accept;
  std::function<EventResult(HttpServer&, ConnId)> on_headers_complete;
  std::function<void(HttpServer&, ConnId)> on_message_complete;
  std::function<void(HttpServer&, ConnId, const char*, size_t)> on_send;
  std::function<EventResult(HttpServer&, ConnId, int)> on_parse_error;

  EventResult OnAccept(HttpServer& server, ConnId id) override {
    Record("accept", id);
    return on_accept ? on_accept(server, id) : EventResult::kOk;
  }
  EventResult OnHandShake(HttpServer&, ConnId id) override {
    Record("handshake", id);
    return EventResult::kOk;
  }
  EventResult OnHeadersComplete(HttpServer& server, ConnId id, const std::shared_ptr<const Request>& request) override {
    Record("headers", id);
    {
      std::lock_guard lock(mutex_);
      handed_request_ = request;
      handed_requests_[id] = request;
    }
    return on_headers_complete ? on_headers_complete(server, id) : EventResult::kOk;
  }
  EventResult OnBody(HttpServer&, ConnId id, const char* data, size_t length) override {
    std::lock_guard lock(mutex_);
    bodies_[id].append(data, length);
    return EventResult::kOk;
  }
  EventResult OnMessageComplete(HttpServer& server, ConnId id) override {
    Record("complete", id);
    if (on_message_complete) on_message_complete(server, id);
    return EventResult::kOk;
  }
  EventResult OnParseError(HttpServer& server, ConnId id, int error_code, const char*) override {
    Record("parse_error", id, std::to_string(error_code));
    return on_parse_error ? on_parse_error(server, id, error_code) : EventResult::kError;
  }
  EventResult OnSend(HttpServer& server, ConnId id, const char* data, size_t length) override {
    Record("send", id, std::to_string(length) + (data ? " bytes" : " file"));
    if (on_send) on_send(server, id, data, length);
    return EventResult::kOk;
  }
  EventResult OnClose(HttpServer&, ConnId id, int error_code) override {
    Record("close", id, std::to_string(error_code));
    return EventResult::kOk;
  }

  // The head handed with the latest headers-complete event.
  std::shared_ptr<const Request> HandedRequest() {
    std::lock_guard lock(mutex_);
    return handed_request_;
  }
  // The head handed with the connection's latest headers-complete event (the current request's
  // while its events run); null before the first.
  std::shared_ptr<const Request> HandedRequest(ConnId id) {
    std::lock_guard lock(mutex_);
    auto found = handed_requests_.find(id);
    return found == handed_requests_.end() ? nullptr : found->second;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& line : lines_) count += line.rfind(prefix, 0) == 0;
    return count;
  }
  bool WaitForCount(const std::string& prefix, size_t wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      size_t count = 0;
      for (const auto& line : lines_) count += line.rfind(prefix, 0) == 0;
      return count >= wanted;
    });
  }
  std::string Body(ConnId id) {
    std::lock_guard lock(mutex_);
    return bodies_[id];
  }

 private:
  void Record(const char* what, ConnId id, const std::string& detail = {}) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(what) + " " + std::to_string(id) + (detail.empty() ? "" : " " + detail));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::map<ConnId, std::string> bodies_;
  std::shared_ptr<const Request> handed_request_;
  std::map<ConnId, std::shared_ptr<const Request>> handed_requests_;
};

// What the worker's head writer puts after the status line, with the date the tests give it.
inline const std::string kHeadFront = std::string("Server: ") + kIdentityText + "\r\nDate: D\r\n";

// "HTTP/1.1 <status>" and the lines the worker's head writer puts in front of the caller's headers.
inline std::string HeadStart(std::string_view status) { return "HTTP/1.1 " + std::string(status) + "\r\n" + kHeadFront; }

// A message as the worker sends it: the head from its head writer (no Connection line; a
// Content-Length of the body's length unless headers give one), then the body.
inline OutgoingMessage Answer(int status, std::string_view reason, const std::vector<HeaderField>& headers = {},
                              MessageBody body = std::string()) {
  ResponseHeadFrame frame;
  frame.status = status;
  frame.reason = reason;
  frame.date = "D";
  if (const auto* bytes = std::get_if<std::string>(&body)) {
    frame.content_length = bytes->size();
  } else if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&body)) {
    frame.content_length = *shared ? (*shared)->size() : 0;
  } else {
    frame.content_length = static_cast<uint64_t>(std::max<int64_t>(std::get<FileRange>(body).length, 0));
  }
  return {WriteResponseHead(frame, headers), std::move(body)};
}

// Polls until the condition holds; false after kPatience.
inline bool WaitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A blocking client socket on 127.0.0.1 with a receive time-out of kPatience.
inline int ConnectTo(uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval patience{static_cast<time_t>(kPatience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

// Reads one response (head and Content-Length body). Returns what arrived, also when the stream
// ended early.
inline std::string ReadResponse(int fd) {
  std::string data;
  char buffer[4096];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t count = ::recv(fd, buffer, 1, 0);  // byte by byte: never read into the next response
    if (count <= 0) return data;
    data.append(buffer, static_cast<size_t>(count));
  }
  size_t body_length = 0;
  size_t field = data.find("Content-Length: ");
  if (field != std::string::npos && field < head_end) {
    body_length = std::strtoull(data.c_str() + field + 16, nullptr, 10);
  }
  size_t wanted = head_end + 4 + body_length;
  while (data.size() < wanted) {
    ssize_t count = ::recv(fd, buffer, std::min(sizeof buffer, wanted - data.size()), 0);
    if (count <= 0) return data;
    data.append(buffer, static_cast<size_t>(count));
  }
  return data;
}

inline std::string ReadExactly(int fd, size_t size) {
  std::string data(size, '\0');
  size_t have = 0;
  while (have < size) {
    ssize_t count = ::recv(fd, data.data() + have, size - have, 0);
    if (count <= 0) break;
    have += static_cast<size_t>(count);
  }
  data.resize(have);
  return data;
}

// Reads until the server closes; true when the stream ended (not a time-out).
inline bool ReadUntilClosed(int fd, std::string* data = nullptr) {
  char buffer[65536];
  for (;;) {
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count == 0) return true;
    if (count < 0) return errno == ECONNRESET;
    if (data) data->append(buffer, static_cast<size_t>(count));
  }
}

inline std::string BodyOf(const std::string& response) {
  size_t head_end = response.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : response.substr(head_end + 4);
}

// A folder of its own under the system's temporary folder, removed with its files.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = "/tmp/kovra-net-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::string command = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int ignored = std::system(command.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes pseudo-random bytes of the given size and returns them.
inline std::string WriteFileOfSize(const std::string& path, size_t size) {
  std::string content(size, '\0');
  uint32_t state = static_cast<uint32_t>(size) * 2654435761u + 1;
  for (char& c : content) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  size_t written = 0;
  while (written < size) {
    ssize_t count = ::write(fd, content.data() + written, size - written);
    if (count <= 0) break;
    written += static_cast<size_t>(count);
  }
  ::close(fd);
  return content;
}

// A file range of path for Send, its descriptor opened for it.
inline FileRange RangeOf(const std::string& path, int64_t offset, int64_t length) {
  return FileRange{platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), offset, length};
}

}  // namespace kovra::net::testing
