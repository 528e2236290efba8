#include "server/worker/host_functions.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ini_profile.h"
#include "platform/text_rules.h"
#include "server/config/process_globals.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/log/log_throttle.h"
#include "server/net/io_threads.h"
#include "server/worker/answer_buffer.h"
#include "server/worker/connection_context.h"
#include "server/worker/hooks.h"
#include "server/worker/plugin_boundary.h"
#include "server/worker/plugin_loader.h"
#include "server/worker/plugin_response.h"
#include "server/worker/response_head.h"
#include "server/worker/server_variables.h"
#include "server/worker/site_setting_cache.h"
#include "server/worker/virtual_hosts.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

// Plug-ins pass buffers without a size: server variables get at most 2047 bytes and a NUL (every
// caller gives 2048 or more), site settings at most 259 bytes and a NUL (callers give 260).
constexpr size_t kVariableBufferSize = 2048;
constexpr size_t kSiteSettingBufferSize = 260;

// The one worker these functions serve, set by BindHostFunctions. A plug-in names a server by a bare
// handle that must be matched against this worker's servers before anything is read through it (the
// connection, and with it the connection's worker, is only found through the server), and it
// registers hooks and asks for SERVER_ADMIN without naming a connection at all: the plug-in ABI gives
// nothing else to find the worker from. Everything about a connection is reached through its context.
WorkerContext* bound_worker = nullptr;

net::HttpServer* ServerOf(uintptr_t server) { return reinterpret_cast<net::HttpServer*>(server); }

// Only servers this worker created are ever dereferenced: plug-ins may pass anything.
const ServerEntry* FindServerEntry(uintptr_t server) {
  if (bound_worker == nullptr) return nullptr;
  for (const ServerEntry& entry : bound_worker->servers) {
    if (reinterpret_cast<uintptr_t>(entry.server.get()) == server && server != 0) return &entry;
  }
  return nullptr;
}

void CopyBounded(char* buffer, std::string_view value, size_t buffer_size) {
  size_t n = value.size() < buffer_size - 1 ? value.size() : buffer_size - 1;
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
}

// A site file the worker's account may not read (or one removed since the start) fails every
// request of its site that asks for a setting: one line per site and cause and interval.
LogThrottle& SiteFileFailureLog(const WorkerContext& worker, const VirtualHostConfig& site, int error) {
  // Never freed: requests may run at exit. The sites are all loaded before the first request.
  static auto* throttles = new LogThrottlesByCause(std::max(1, static_cast<int>(worker.sites.size())));
  return throttles->For(static_cast<int>(&site - worker.sites.data()), error);
}

// Support code 3: fills the query's buffer with the key's value in the request's site file. 0 with
// an empty value when the file cannot be read, after a line that names it and says why: the empty
// value of a missing key would send the operator looking for a mistake in the file.
int32_t AnswerSiteSettingQuery(ConnectionContext& context, uintptr_t param) {
  auto* query = reinterpret_cast<SiteSettingQuery*>(param);
  if (query == nullptr || query->value_buffer == nullptr) return 0;
  const VirtualHostConfig* site;
  {
    // The request, and its site with it, may end meanwhile on another thread; the site outlives it.
    std::lock_guard<platform::SmallRecursiveMutex> guard(context.lock);
    site = SiteOf(context);
  }
  if (site == nullptr || query->section_name == nullptr ||
      query->key_name == nullptr) {
    query->value_buffer[0] = '\0';  // no site chosen: no site file to read
    return 1;
  }
  const platform::StatusOr<std::string> value =
      context.worker->site_settings.Read(site->ini_path, query->section_name, query->key_name);
  if (!value.ok()) {
    query->value_buffer[0] = '\0';
    const int error = value.status().error_number();
    SiteFileFailureLog(*context.worker, *site, error)
        .WriteErrorLog("[Worker] Error: site file " + site->ini_path + " could not be read for a plug-in's setting: " +
                       value.status().SystemText());
    return 0;
  }
  CopyBounded(query->value_buffer, value.value(), kSiteSettingBufferSize);
  return 1;
}

// Support code 7: the request's whole variable set, or the size it needs. A buffer too small for it
// is the plug-in's cue to ask again, not a fault: the connection stays.
int32_t AnswerVariableSetQuery(ConnectionContext& context, const ServerEntry* entry, uintptr_t param) {
  auto* query = reinterpret_cast<VariableSetQuery*>(param);
  if (query == nullptr) return 0;
  const size_t room = query->buffer != nullptr && query->buffer_size > 0 ? static_cast<size_t>(query->buffer_size) : 0;
  size_t needed;
  {
    // The path buffers are released under this lock (see HostGetServerVariable).
    std::lock_guard<platform::SmallRecursiveMutex> guard(context.lock);
    needed = WriteVariableSet(context, entry, query->buffer, room);
  }
  if (needed > static_cast<size_t>(INT32_MAX)) {
    query->set_size = 0;
    return 0;
  }
  query->set_size = static_cast<int32_t>(needed);
  return needed <= room ? 1 : 0;
}

// A write_client call that found the answer at its bounds waits here until the connection resumes
// it (a send completed, or the connection closed). Resume is called once, after which the writer may
// go at any moment: everything it touches is under the mutex it notifies under.
struct BlockedWriter {
  std::mutex mutex;
  std::condition_variable resumed;
  bool due = false;

  static void Resume(uintptr_t argument) {
    auto* writer = reinterpret_cast<BlockedWriter*>(argument);
    std::lock_guard<std::mutex> guard(writer->mutex);
    writer->due = true;
    writer->resumed.notify_one();
  }
};

// A host function that threw answers as a failed call, so that nothing unwinds into the plug-in.
int32_t HostCallFailed(std::string_view function) noexcept {
  LogCaughtException(function);
  return 0;
}

}  // namespace

void BindHostFunctions(WorkerContext& worker) { bound_worker = &worker; }

int32_t HostGetServerVariable(uintptr_t server, uintptr_t conn_id, const char* name, char* buffer) noexcept try {
  if (name == nullptr) return 0;
  const std::string_view variable(name);
  const ServerEntry* entry = FindServerEntry(server);
  std::string value;
  if (LookupServerVariable(variable, entry, bound_worker, value)) {
    if (buffer == nullptr) return 0;
    CopyBounded(buffer, value, kVariableBufferSize);
    return 1;
  }
  if (entry == nullptr) return 0;
  std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id);
  if (!context) {
    ReleaseConnection(ServerOf(server), conn_id);
    return 0;
  }
  if (buffer == nullptr) {
    SendStatusPage(500, ServerOf(server), conn_id, false);
    return 0;
  }
  if (variable == "Kovra_PathStruct") {
    PathRecord* record = &context->path_record;
    std::memcpy(buffer, &record, sizeof(record));
    return 1;
  }
  bool known;
  {
    // The close event and FinishRequest free the path buffers under this lock, possibly while a
    // plug-in thread asks; re-entrant, so hooks running under it may ask too.
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    known = LookupRequestVariable(*context, variable, value);
  }
  CopyBounded(buffer, value, kVariableBufferSize);
  return known ? 1 : 0;
} catch (...) {
  return HostCallFailed("HostGetServerVariable");
}

int32_t HostReadClient(uintptr_t server, uintptr_t conn_id, void* buffer, int32_t wanted, int32_t* bytes_read) noexcept try {
  if (FindServerEntry(server) == nullptr) return 0;
  std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id);
  if (!context) return 0;
  if (buffer == nullptr || bytes_read == nullptr) {
    SendStatusPage(500, ServerOf(server), conn_id, false);
    return 0;
  }
  std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
  RequestData* request = context->request.get();
  if (context->closed || request == nullptr || wanted <= 0) return 0;
  if (request->body_size < 0 || !request->body_file.valid()) return 0;
  if (request->body_read_position >= request->body_size) return 0;
  int64_t left = request->body_size - request->body_read_position;
  size_t count = static_cast<size_t>(wanted < left ? wanted : left);
  ssize_t n;
  do {
    n = pread(request->body_file.get(), buffer, count, request->body_read_position);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;  // a stored body shorter than announced ends here instead of looping
  *bytes_read = static_cast<int32_t>(n);
  request->body_read_position += n;
  return 1;
} catch (...) {
  return HostCallFailed("HostReadClient");
}

int32_t HostWriteClient(uintptr_t server, uintptr_t conn_id, const void* data, int32_t length) noexcept try {
  if (FindServerEntry(server) == nullptr || data == nullptr || length <= 0) return 0;
  std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id);
  if (!context) return 0;
  // A thread that serves other connections (an I/O thread: a send completion it would wait for may be
  // its own to raise) or that holds the connection's lock (a hook) cannot wait: its bytes go past the
  // bounds.
  const bool may_wait = !net::OnIoThread() && !context->lock.HeldByThisThread();
  BlockedWriter writer;
  const WriteNotice notice{&BlockedWriter::Resume, reinterpret_cast<uintptr_t>(&writer)};
  for (;;) {
    switch (WritePluginAnswer(*context, static_cast<const char*>(data), static_cast<size_t>(length),
                              may_wait ? &notice : nullptr)) {
      case AnswerWrite::kTaken:
        return 1;
      case AnswerWrite::kGone:
        return 0;
      case AnswerWrite::kNoRoom:
        break;
    }
    std::unique_lock<std::mutex> guard(writer.mutex);
    writer.resumed.wait(guard, [&writer] { return writer.due; });
    writer.due = false;
  }
} catch (...) {
  return HostCallFailed("HostWriteClient");
}

int32_t HostSupportFunction(uintptr_t server, uintptr_t conn_id, int32_t code, uintptr_t param, const void* data,
                            int32_t length) noexcept try {
  switch (code) {
    case SUPPORT_REGISTER_HOOK:
      if (bound_worker == nullptr) return 0;
      bound_worker->hooks.Register(static_cast<int32_t>(param & 0xFFFF),
                                   reinterpret_cast<PluginHookProc>(const_cast<void*>(data)));
      return 0;
    case SUPPORT_LOG: {
      if (data == nullptr || length <= 0) return 0;
      std::string_view text(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), length));
      // One log line per line of the message; a message that is empty at once still logs its mark.
      if (text.empty()) WriteErrorLog("[Plugin] ");
      platform::ForEachLogLine(text, [](std::string_view line) { WriteErrorLog("[Plugin] " + std::string(line)); });
      return 1;
    }
    case SUPPORT_PROC_NEVER_WAITS:
      return MarkProcNeverWaits() ? 1 : 0;
    case SUPPORT_GET_CONNECTION_COUNT: {
      const ServerEntry* entry = FindServerEntry(server);
      if (entry == nullptr || param == 0) return 0;
      *reinterpret_cast<int32_t*>(param) = static_cast<int32_t>(entry->server->GetConnectionCount());
      return 1;
    }
    default:
      break;
  }
  if (FindServerEntry(server) == nullptr) return 0;
  net::HttpServer* http_server = ServerOf(server);
  std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id);
  if (!context) {
    ReleaseConnection(http_server, conn_id);
    return 0;
  }
  switch (code) {
    case SUPPORT_SEND_STATUS:
      SendPluginStatusPage(static_cast<int>(param), http_server, conn_id, static_cast<const char*>(data), length);
      return 1;
    case SUPPORT_GET_SITE_SETTING:
      return AnswerSiteSettingQuery(*context, param);
    case SUPPORT_SEND_HEADERS: {
      if (data != nullptr && length > 0 &&
          ParsePluginResponse(*context, static_cast<const char*>(data), static_cast<size_t>(length))) {
        return 1;
      }
      // The plug-in's release: what it wrote before goes out first, then the connection is released.
      std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
      if (DeferReleaseWhileAnswerSends(*context)) return 0;
      break;
    }
    case SUPPORT_END_REQUEST: {
      bool close;
      {
        std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
        close = context->request && context->request->close_connection;
      }
      FinishRequest(http_server, conn_id, close);
      return 1;
    }
    case SUPPORT_GET_VARIABLE_SET:
      return AnswerVariableSetQuery(*context, FindServerEntry(server), param);
    case SUPPORT_WRITE_CLIENT_OR_NOTIFY: {
      const auto* notice = reinterpret_cast<const WriteNotice*>(param);
      if (notice == nullptr || notice->resume == nullptr || data == nullptr || length <= 0) break;
      switch (WritePluginAnswer(*context, static_cast<const char*>(data), static_cast<size_t>(length), notice)) {
        case AnswerWrite::kTaken:
          return 1;
        case AnswerWrite::kGone:
          return 0;
        case AnswerWrite::kNoRoom:
          return WRITE_CLIENT_LATER;
      }
      return 0;
    }
    default:
      break;
  }
  ReleaseConnection(http_server, conn_id);
  return 0;
} catch (...) {
  return HostCallFailed("HostSupportFunction");
}

}  // namespace kovra
