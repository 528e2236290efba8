// A host for plug-in tests: the four host functions over one request, recording in order what the
// plug-in sends. The request block's server word points at the FakeHost; calls with server 0 (the
// start-up logs) go to a shared start-up record.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::testing {

// The variable set a host would give for these variables (layout: VariableSetQuery): every name but
// "ALL_HTTP", "ALL_RAW" and the "HTTP_" ones as it stands, then one entry per "ALL_HTTP" line that
// holds a ":", whole.
inline std::string MakeVariableSet(const std::map<std::string, std::string>& variables) {
  std::string set;
  for (const auto& [name, value] : variables) {
    if (name == "ALL_HTTP" || name == "ALL_RAW" || name.rfind("HTTP_", 0) == 0) continue;
    set.append(name).append("=").append(value).push_back('\0');
  }
  auto all_http = variables.find("ALL_HTTP");
  const std::string lines = all_http == variables.end() ? "" : all_http->second;
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find("\r\n", start);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) set.append(line.substr(0, colon)).append("=").append(line.substr(colon + 1)).push_back('\0');
    start = end + 2;
  }
  set.push_back('\0');
  return set;
}

// Support code 7 over a set, as the host answers it.
inline int32_t AnswerVariableSetQuery(const std::string& set, uintptr_t param) {
  auto* query = reinterpret_cast<VariableSetQuery*>(param);
  if (query == nullptr) return 0;
  query->set_size = static_cast<int32_t>(set.size());
  if (query->buffer == nullptr || query->buffer_size < query->set_size) return 0;
  std::memcpy(query->buffer, set.data(), set.size());
  return 1;
}

struct HostEvent {
  enum Kind { kLog, kHead, kWrite, kStatus, kEndRequest, kDropped };
  Kind kind;
  std::string data;
  int32_t status = 0;
};

class FakeHost {
 public:
  // Names the host knows; every other name gives the empty text and 0.
  std::map<std::string, std::string> variables;
  // "Section/key" of the request's site file.
  std::map<std::string, std::string> site_settings;
  // The stored request body.
  std::string body;

  FakeHost() {
    block_ = {reinterpret_cast<uintptr_t>(this), 7, &GetServerVariable, &ReadClient, &WriteClient, &Support};
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  PluginRequestBlock* Block() { return &block_; }

  std::vector<HostEvent> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> AskedVariables() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Calls of support code 7, those that found the buffer too small included.
  int VariableSetCalls() const {
    std::lock_guard lock(mutex_);
    return variable_set_calls_;
  }
  std::vector<HostEvent> EventsOf(HostEvent::Kind kind) const {
    std::vector<HostEvent> found;
    for (const HostEvent& event : Events()) {
      if (event.kind == kind) found.push_back(event);
    }
    return found;
  }
  // Every byte handed to write_client, in order.
  std::string Written() const {
    std::string all;
    for (const HostEvent& event : EventsOf(HostEvent::kWrite)) all += event.data;
    return all;
  }
  std::vector<std::string> Logs() const {
    std::vector<std::string> lines;
    for (const HostEvent& event : EventsOf(HostEvent::kLog)) lines.push_back(event.data);
    return lines;
  }

  // Messages logged with server 0 (start-up), shared by all hosts.
  static std::vector<std::string> TakeStartupLogs() {
    std::lock_guard lock(StartupMutex());
    return std::exchange(StartupLogs(), {});
  }

  static int32_t Support(uintptr_t server, uintptr_t conn_id, int32_t code, uintptr_t param, const void* data,
                         int32_t length) {
    if (server == 0) {
      if (code != SUPPORT_LOG || data == nullptr || length == 0) return 0;
      std::lock_guard lock(StartupMutex());
      StartupLogs().emplace_back(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), length));
      return 1;
    }
    FakeHost& host = From(server, conn_id);
    std::string text = data != nullptr && length > 0 ? std::string(static_cast<const char*>(data), length) : "";
    switch (code) {
      case SUPPORT_LOG:
        if (text.empty()) return 0;
        host.Record({HostEvent::kLog, text.substr(0, strnlen(text.c_str(), text.size()))});
        return 1;
      case SUPPORT_SEND_STATUS:
        host.Record({HostEvent::kStatus, text, static_cast<int32_t>(param)});
        return 1;
      case SUPPORT_GET_SITE_SETTING: {
        auto* query = reinterpret_cast<SiteSettingQuery*>(param);
        auto found = host.site_settings.find(std::string(query->section_name) + "/" + query->key_name);
        std::string value = found == host.site_settings.end() ? "" : found->second.substr(0, 259);
        std::memcpy(query->value_buffer, value.c_str(), value.size() + 1);
        return 1;
      }
      case SUPPORT_SEND_HEADERS:
        if (text.empty()) break;
        host.Record({HostEvent::kHead, text});
        return 1;
      case SUPPORT_END_REQUEST:
        host.Record({HostEvent::kEndRequest, ""});
        return 1;
      case SUPPORT_GET_VARIABLE_SET: {
        {
          std::lock_guard lock(host.mutex_);
          ++host.variable_set_calls_;
        }
        return AnswerVariableSetQuery(MakeVariableSet(host.variables), param);
      }
      default:
        break;
    }
    host.Record({HostEvent::kDropped, ""});
    return 0;
  }

 private:
  static FakeHost& From(uintptr_t server, uintptr_t conn_id) {
    if (conn_id != 7) std::abort();  // the plug-in must pass the block's words back unchanged
    return *reinterpret_cast<FakeHost*>(server);
  }

  static int32_t GetServerVariable(uintptr_t server, uintptr_t conn_id, const char* name, char* buffer) {
    FakeHost& host = From(server, conn_id);
    {
      std::lock_guard lock(host.mutex_);
      host.asked_.push_back(name);
    }
    auto found = host.variables.find(name);
    // The host cuts every value to the plug-ins' 2048-byte buffer.
    std::string value = found == host.variables.end() ? "" : found->second.substr(0, 2047);
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return found == host.variables.end() ? 0 : 1;
  }

  static int32_t ReadClient(uintptr_t server, uintptr_t conn_id, void* buffer, int32_t wanted, int32_t* bytes_read) {
    FakeHost& host = From(server, conn_id);
    if (host.body_position_ >= host.body.size() || wanted <= 0) return 0;
    size_t count = std::min(host.body.size() - host.body_position_, static_cast<size_t>(wanted));
    std::memcpy(buffer, host.body.data() + host.body_position_, count);
    host.body_position_ += count;
    *bytes_read = static_cast<int32_t>(count);
    return 1;
  }

  static int32_t WriteClient(uintptr_t server, uintptr_t conn_id, const void* data, int32_t length) {
    FakeHost& host = From(server, conn_id);
    host.Record({HostEvent::kWrite, std::string(static_cast<const char*>(data), length)});
    return 1;
  }

  static std::mutex& StartupMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& StartupLogs() {
    static std::vector<std::string> logs;
    return logs;
  }

  void Record(HostEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  PluginRequestBlock block_;
  mutable std::mutex mutex_;
  std::vector<HostEvent> events_;
  std::vector<std::string> asked_;
  int variable_set_calls_ = 0;
  size_t body_position_ = 0;
};

}  // namespace kovra::plugins::testing
