/*
 * Wires the status monitor into the host. The one-time init creates the shared memory and a
 * StatusPlugin, stores it in a process-wide pointer, and registers OnTraffic for the send and body
 * hooks. OnTraffic passes byte counts to the plugin's monitor. Two threads started by the
 * constructor call UpdateRates and PublishSnapshot once per period; PublishSnapshot sums the
 * records with each server's connection count and writes the text to shared memory. StatusPage
 * builds its answer from the same records and asks the host for each listener's port and
 * connection count. Until the pointer is set, hooks and page calls do nothing.
 */
#include "plugins/status/status_plugin.h"

#include <cstdlib>

#include "plugins/common/plugin_glue.h"

namespace kovra::plugins::status {
namespace {

constexpr const char* kStatusPath = "/kovra.status";
constexpr const char* kOtherPathText = "要浏览服务器的性能状态信息，请访问 /kovra.status";
constexpr const char* kPageHeadStart = "Content-Type: text/html; charset=utf-8\r\nContent-Length: ";
constexpr const char* kPageHeadEnd = "\r\nX-Powered-By: Kovra Web Server\r\nCache-Control: no-cache";
// Rates are bytes per interval, so they are per second only because this period is one second.
constexpr std::chrono::milliseconds kPeriod{1000};

// Set once by the first InitStatusPlugin that accepts; lives for the process's life, as the hooks and
// threads that use it do.
StatusPlugin* g_plugin = nullptr;

// An unset or empty variable falls back to the default name, so an empty override never becomes a
// memory name.
std::string MemoryName() {
  const char* name = std::getenv("KOVRA_STATUS_MEMORY_NAME");
  return name != nullptr && name[0] != '\0' ? name : kStatusMemoryName;
}

}  // namespace

void GetStatusPluginDesc(const char** name, const char** version, const char** author, const char** description) {
  DescribePlugin(kStatusPluginIdentity, name, version, author, description);
}

int32_t InitStatusPlugin(int32_t, HostSupportFunctionProc host_support) {
  // Registering the hook twice would count every byte twice.
  static std::once_flag once;
  // If the first attempt fails, call_once still counts as done and never retries, so result stays
  // 0 and every later call also answers 0.
  static int32_t result = 0;
  std::call_once(once, [&] {
    const std::string name = MemoryName();
    auto plugin = StatusPlugin::Start(host_support, name, kPeriod);
    if (!plugin.ok()) {
      LogMessage(host_support, 0, 0, std::string(kStatusPluginIdentity.name) + ": unable to create the shared memory " +
                                         name + ": " + plugin.status().SystemText());
      return;
    }
    // The pointer is set before the hooks are registered, so a hook that runs right after
    // registration already finds it.
    g_plugin = plugin.value().release();
    // Both events use the same guarded wrapper of OnTraffic; CountTraffic tells them apart by
    // event. The return value of each registration is not checked.
    host_support(0, 0, SUPPORT_REGISTER_HOOK, HOOK_SEND, reinterpret_cast<const void*>(&GuardedHook<OnTraffic>), 0);
    host_support(0, 0, SUPPORT_REGISTER_HOOK, HOOK_BODY, reinterpret_cast<const void*>(&GuardedHook<OnTraffic>), 0);
    result = 1;
  });
  return result;
}

// The first pointer-sized argument is ignored and b carries the byte count; CountTraffic ignores
// every event other than send and body.
int32_t OnTraffic(PluginRequestBlock* block, int32_t event, uintptr_t, uintptr_t b) {
  if (g_plugin != nullptr && block != nullptr) g_plugin->monitor().CountTraffic(block->server, event, b);
  return HOOK_RESULT_CONTINUE;
}

int32_t StatusPage(PluginRequestBlock* block) {
  if (g_plugin != nullptr && block != nullptr) g_plugin->ServePage(block);
  return 1;
}

platform::StatusOr<std::unique_ptr<StatusPlugin>> StatusPlugin::Start(HostSupportFunctionProc host_support,
                                                                      const std::string& memory_name,
                                                                      std::chrono::milliseconds period) {
  auto memory = StatusSharedMemory::Create(memory_name);
  if (!memory.ok()) return memory.status();
  return std::unique_ptr<StatusPlugin>(new StatusPlugin(host_support, std::move(memory).value(), period));
}

StatusPlugin::StatusPlugin(HostSupportFunctionProc host_support, std::unique_ptr<StatusSharedMemory> memory,
                           std::chrono::milliseconds period)
    : host_support_(host_support), memory_(std::move(memory)), period_(period) {
  // The threads start in the body, after every member is built, because they use monitor_,
  // memory_, period_ and the stop state at once.
  speed_thread_ = std::thread([this] { RunEveryPeriod(&StatusPlugin::UpdateRates); });
  writer_thread_ = std::thread([this] { RunEveryPeriod(&StatusPlugin::PublishSnapshot); });
}

StatusPlugin::~StatusPlugin() {
  {
    // stopping_ is set under stop_lock_, so a thread between its predicate check and its wait
    // cannot miss the notification.
    std::lock_guard<std::mutex> guard(stop_lock_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  // The joins wait for any tick in progress to finish, so memory_ and monitor_ outlive every tick.
  speed_thread_.join();
  writer_thread_.join();
}

void StatusPlugin::RunEveryPeriod(void (StatusPlugin::*tick)()) {
  std::unique_lock<std::mutex> guard(stop_lock_);
  // wait_for returns true only once stopping_ is set, which ends the loop; a timeout returns false
  // and runs one tick. The first tick therefore comes one full period after start.
  while (!stop_signal_.wait_for(guard, period_, [this] { return stopping_; })) {
    // The lock is dropped during the tick so the destructor can set stopping_ without waiting for
    // a slow tick.
    guard.unlock();
    (this->*tick)();
    guard.lock();
  }
}

int32_t StatusPlugin::ConnectionCount(HostSupportFunctionProc host_support, uintptr_t server) const {
  int32_t count = 0;
  if (host_support != nullptr) {
    // The count is asked for with connection 0 and the listener's server word; if the host writes
    // nothing, or host_support is null, the answer is 0.
    host_support(server, 0, SUPPORT_GET_CONNECTION_COUNT, reinterpret_cast<uintptr_t>(&count), nullptr, 0);
  }
  return count;
}

void StatusPlugin::PublishSnapshot() {
  const std::vector<StatusCounters> records = monitor_.Records();
  // Before any traffic the memory keeps its empty text.
  if (records.empty()) return;
  StatusSums sums;
  for (const StatusCounters& counters : records) {
    // Sums are 64-bit, and FormatStatusSnapshot clamps the count and rates. Example: listeners
    // with 3 and 2 connections give 5.
    sums.connections += ConnectionCount(host_support_, counters.id);
    sums.up_total += counters.up_total;
    sums.down_total += counters.down_total;
    sums.up_speed += counters.up_speed;
    sums.down_speed += counters.down_speed;
  }
  memory_->Publish(FormatStatusSnapshot(sums));
}

void StatusPlugin::ServePage(PluginRequestBlock* block) {
  // The comparison is byte-exact, so a different case, a query string or an empty URI gets the 403
  // text.
  if (GetServerVariableText(block->get_server_variable, block->server, block->conn_id, "REQUEST_URI") !=
      kStatusPath) {
    SendStatusText(block->server_support, block->server, block->conn_id, 403, kOtherPathText);
    return;
  }
  std::string page;
  const std::vector<StatusCounters> records = monitor_.Records();
  for (size_t i = 0; i < records.size(); ++i) {
    // The port is asked for under the listener's server word with connection 0, not under the
    // requesting connection.
    const std::string port = GetServerVariableText(block->get_server_variable, records[i].id, 0, "SERVER_PORT");
    page += FormatListenerBlock(i + 1, port, ConnectionCount(block->server_support, records[i].id), records[i]);
  }
  // Content-Length is the full page size even for HEAD; with no records it is "Content-Length: 0".
  const std::string head = kPageHeadStart + std::to_string(page.size()) + kPageHeadEnd;
  // If the host reports that the headers failed, neither the body nor the end of the request is
  // sent.
  if (SendHeaders(block->server_support, block->server, block->conn_id, head) == 0) return;
  const bool head_request =
      GetServerVariableText(block->get_server_variable, block->server, block->conn_id, "REQUEST_METHOD") == "HEAD";
  // For HEAD, or an empty page before any traffic, nothing is written, but the request is still
  // ended.
  if (!head_request && !page.empty()) {
    WriteClient(block->write_client, block->server, block->conn_id, page.data(), static_cast<int32_t>(page.size()));
  }
  EndRequest(block->server_support, block->server, block->conn_id);
}

}  // namespace kovra::plugins::status
