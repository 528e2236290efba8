// A host in the test process: the four host functions over one request held in memory, and a
// scripted FastCGI back end on a loopback port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/tests/fake_host.h"
#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::fastcgi::testing {

// What the plug-in did, in order: "status", "head", "write", "log", "end", "drop".
struct FakeHost {
  std::map<std::string, std::string> variables;
  std::map<std::string, std::string> settings;  // "section/key"
  bool site_file_unreadable = false;             // code 3 answers 0, as the host does then
  std::string body;                             // the stored request body
  size_t body_position = 0;

  std::vector<std::string> events;
  int status = 0;
  std::string status_text;
  std::string head;
  std::vector<std::string> writes;
  std::vector<std::string> logs;
  bool said_never_waits = false;
  // Support code 9: every how many writes one finds no room (0: none), and the notices filed for them.
  int no_room_every = 0;
  int writes_asked = 0;
  std::vector<WriteNotice> notices;

  PluginRequestBlock block{};

  // The plug-in calls the host from its exchange loop's thread: the record above is kept under this
  // lock, and a request's end ("status", "end" or "drop") is signalled.
  std::mutex lock;
  std::condition_variable changed;

  FakeHost() {
    block.server = reinterpret_cast<uintptr_t>(this);
    block.conn_id = 7;
    block.get_server_variable = &GetVariable;
    block.read_client = &ReadClient;
    block.write_client = &WriteClient;
    block.server_support = &Support;
  }

  // Waits (10 s at most) until the plug-in has ended the request; false if it never did.
  bool WaitUntilEnded() {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [this] {
      return !events.empty() && (events.back() == "status" || events.back() == "end" || events.back() == "drop");
    });
  }

  std::string WrittenBody() const {
    std::string all;
    for (const std::string& piece : writes) all += piece;
    return all;
  }

 private:
  // Calls with server 0 (start-up logging) land in Startup().
  static FakeHost& Of(uintptr_t server) { return server != 0 ? *reinterpret_cast<FakeHost*>(server) : Startup(); }

 public:
  static FakeHost& Startup() {
    static FakeHost host;
    return host;
  }

 private:
  static int32_t GetVariable(uintptr_t server, uintptr_t, const char* name, char* buffer) {
    FakeHost& host = Of(server);
    std::lock_guard<std::mutex> guard(host.lock);
    auto found = host.variables.find(name);
    std::string value = found == host.variables.end() ? std::string() : found->second.substr(0, 2047);
    value.copy(buffer, value.size());
    buffer[value.size()] = '\0';
    return found != host.variables.end();
  }

  static int32_t ReadClient(uintptr_t server, uintptr_t, void* buffer, int32_t wanted, int32_t* read) {
    FakeHost& host = Of(server);
    std::lock_guard<std::mutex> guard(host.lock);
    if (host.body_position >= host.body.size()) return 0;
    size_t count = std::min(static_cast<size_t>(wanted), host.body.size() - host.body_position);
    host.body.copy(static_cast<char*>(buffer), count, host.body_position);
    host.body_position += count;
    *read = static_cast<int32_t>(count);
    return 1;
  }

  static int32_t WriteClient(uintptr_t server, uintptr_t, const void* data, int32_t length) {
    FakeHost& host = Of(server);
    std::lock_guard<std::mutex> guard(host.lock);
    host.events.push_back("write");
    host.writes.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
    return 1;
  }

  // Support code 9: a write through write_client (which a test may replace), or no room for it.
  int32_t WriteOrNotify(uintptr_t param, const void* data, int32_t length) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (no_room_every != 0 && ++writes_asked % no_room_every == 0) {
        notices.push_back(*reinterpret_cast<const WriteNotice*>(param));
        changed.notify_all();
        return WRITE_CLIENT_LATER;
      }
    }
    return block.write_client(block.server, block.conn_id, data, length);
  }

  static int32_t Support(uintptr_t server, uintptr_t, int32_t code, uintptr_t param, const void* data, int32_t length) {
    FakeHost& host = Of(server);
    if (code == SUPPORT_WRITE_CLIENT_OR_NOTIFY) return host.WriteOrNotify(param, data, length);
    std::lock_guard<std::mutex> guard(host.lock);
    const std::string text = data != nullptr ? std::string(static_cast<const char*>(data), length) : std::string();
    switch (code) {
      case SUPPORT_LOG:
        host.events.push_back("log");
        host.logs.push_back(text);
        return 1;
      case SUPPORT_SEND_STATUS:
        host.events.push_back("status");
        host.changed.notify_all();
        host.status = static_cast<int>(param);
        host.status_text = text;
        return 1;
      case SUPPORT_GET_SITE_SETTING: {
        auto* query = reinterpret_cast<SiteSettingQuery*>(param);
        if (host.site_file_unreadable) {
          host.events.push_back("setting refused");
          query->value_buffer[0] = '\0';
          return 0;
        }
        auto found = host.settings.find(std::string(query->section_name) + "/" + query->key_name);
        std::string value = found == host.settings.end() ? std::string() : found->second.substr(0, 259);
        value.copy(query->value_buffer, value.size());
        query->value_buffer[value.size()] = '\0';
        return 1;
      }
      case SUPPORT_SEND_HEADERS:
        if (data == nullptr || length == 0) {
          host.events.push_back("drop");
          host.changed.notify_all();
          return 0;
        }
        host.events.push_back("head");
        host.head = text;
        return 1;
      case SUPPORT_PROC_NEVER_WAITS:
        host.said_never_waits = true;
        return 1;
      case SUPPORT_END_REQUEST:
        host.events.push_back("end");
        host.changed.notify_all();
        return 1;
      case SUPPORT_GET_VARIABLE_SET:
        return ::kovra::plugins::testing::AnswerVariableSetQuery(
            ::kovra::plugins::testing::MakeVariableSet(host.variables), param);
      default:
        return 0;
    }
  }
};

// A back end that takes one connection on a loopback port and runs script on it; the connection is
// closed after the script.
class FakeBackend {
 public:
  explicit FakeBackend(std::function<void(int)> script) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      script(connection);
      close(connection);
    });
  }
  ~FakeBackend() {
    shutdown(listener_, SHUT_RDWR);  // ends an accept that never got a connection
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kovra::plugins::fastcgi::testing
