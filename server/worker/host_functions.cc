#include "server/worker/host_functions.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ini_profile.h"
#include "platform/text_rules.h"
#include "server/config/process_globals.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/worker/connection_context.h"
#include "server/worker/hooks.h"
#include "server/worker/plugin_response.h"
#include "server/worker/response_head.h"
#include "server/worker/site_setting_cache.h"
#include "server/worker/virtual_hosts.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

// Plug-ins pass buffers without a size: server variables get at most 2047 bytes and a NUL (every
// caller gives 2048 or more), site settings at most 259 bytes and a NUL (callers give 260).
constexpr size_t kVariableBufferSize = 2048;
constexpr size_t kSiteSettingBufferSize = 260;
// Response bytes of a plug-in that may wait unsent per connection before write_client blocks.
constexpr uint64_t kPluginUnsentBound = 256 * 1024;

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

std::string HeaderCgiName(std::string_view name) {
  std::string result = "HTTP_";
  for (char c : name) result += c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  return result;
}

bool IsCookieHeader(std::string_view name) { return name.size() == 6 && strncasecmp(name.data(), "cookie", 6) == 0; }

// "X_User" and "X-User" would both become HTTP_X_USER, so a client could pass a header off as one
// that a proxy in front sets; names with "_" never become HTTP_ variables.
bool HasCgiName(std::string_view name) { return name.find('_') == std::string_view::npos; }

// Cookies are kept apart from the other headers, as "name=value" pieces joined by "; ".
std::string CookieText(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text;
  for (const auto& [name, value] : headers) {
    if (!IsCookieHeader(name)) continue;
    size_t start = 0;
    while (start < value.size()) {
      size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string_view piece(value.data() + start, end - start);
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      if (!piece.empty()) {
        if (!text.empty()) text += "; ";
        text += piece;
      }
      start = end + 1;
    }
  }
  return text;
}

std::string_view PathText(const char* buffer) { return buffer != nullptr ? std::string_view(buffer) : std::string_view(); }

// The connection-bound variables; false for a name the host does not know.
bool LookupRequestVariable(net::HttpServer* server, net::ConnId conn_id, const ConnectionContext& context,
                           std::string_view name, std::string& value) {
  if (name == "SERVER_SOFTWARE") {
    value = kIdentityText;
    return true;
  }
  if (name == "HTTP_COOKIE" || name.substr(0, 5) == "HTTP_" || name == "ALL_HTTP" || name == "ALL_RAW") {
    auto all = server->GetAllHeaders(conn_id);
    const std::string cookies = CookieText(all);
    if (name == "HTTP_COOKIE") {
      value = cookies;
      return true;
    }
    if (all.empty()) return true;
    if (name == "ALL_HTTP" || name == "ALL_RAW") {
      bool raw = name == "ALL_RAW";
      for (const auto& [header, header_value] : all) {
        if (IsCookieHeader(header) || (!raw && !HasCgiName(header))) continue;
        if (!value.empty()) value += "\r\n";
        value += raw ? header + ": " + header_value : HeaderCgiName(header) + ":" + header_value;
      }
      value += raw ? "\r\nCookie: " + cookies : "\r\nHTTP_COOKIE:" + cookies + "\r\n";
      return true;
    }
    for (const auto& [header, header_value] : all) {
      if (!IsCookieHeader(header) && HasCgiName(header) && HeaderCgiName(header) == name) {
        value = header_value;
        return true;
      }
    }
    return false;
  }
  const std::string_view uri = PathText(context.path_record.uri_path);
  const size_t question = uri.find('?');
  if (name == "SERVER_NAME") {
    value = server->GetHost(conn_id);
  } else if (name == "CONTENT_LENGTH") {
    value = std::to_string(context.body_size < 0 ? 0 : context.body_size);
  } else if (name == "SCRIPT_NAME") {
    value = uri.substr(0, question);
  } else if (name == "CONTENT_TYPE") {
    server->GetHeader(conn_id, "Content-Type", value);
  } else if (name == "SCRIPT_FILENAME" || name == "DOCUMENT_URI" || name == "REQUEST_FILENAME" ||
             name == "PATH_TRANSLATED") {
    value = PathText(context.path_record.file_path);
  } else if (name == "REQUEST_METHOD") {
    value = server->GetMethod(conn_id);
  } else if (name == "SERVER_PROTOCOL") {
    value = "HTTP/1.1";
  } else if (name == "Kovra_ClientProtocol") {
    // The version the client spoke: plug-ins frame bodies for HTTP/1.0 clients without chunking.
    value = context.request_version == 0x0001 ? "HTTP/1.0" : "HTTP/1.1";
  } else if (name == "QUERY_STRING") {
    value = question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);
  } else if (name == "REDIRECT_STATUS") {
    value = "200";
  } else if (name == "REMOTE_ADDR" || name == "REMOTE_HOST" || name == "REMOTE_PORT") {
    uint16_t port = 0;
    server->GetRemoteAddress(conn_id, value, port);
    if (name == "REMOTE_PORT") value = std::to_string(port);
  } else if (name == "REQUEST_URI" || name == "URL") {
    value = uri;
  } else if (name == "LOCAL_ADDR" || name == "SERVER_ADDR") {
    value = "0.0.0.0";
  } else if (name == "DOCUMENT_ROOT") {
    value = PathText(context.path_record.root_path);
  } else {
    return false;
  }
  return true;
}

// Support code 3: fills the query's buffer with the key's value in the request's site file.
int32_t AnswerSiteSettingQuery(const ConnectionContext& context, uintptr_t param) {
  auto* query = reinterpret_cast<SiteSettingQuery*>(param);
  if (query == nullptr || query->value_buffer == nullptr) return 0;
  if (context.site == nullptr || query->section_name == nullptr ||
      query->key_name == nullptr) {
    query->value_buffer[0] = '\0';  // no site chosen: no site file to read
    return 1;
  }
  std::string value = context.worker->site_settings.Read(context.site->ini_path, query->section_name, query->key_name);
  CopyBounded(query->value_buffer, value, kSiteSettingBufferSize);
  return 1;
}

}  // namespace

void BindHostFunctions(WorkerContext& worker) { bound_worker = &worker; }

int32_t HostGetServerVariable(uintptr_t server, uintptr_t conn_id, const char* name, char* buffer) {
  if (name == nullptr) return 0;
  const std::string_view variable(name);
  const ServerEntry* entry = FindServerEntry(server);
  if (variable == "SERVER_PORT" || variable == "HTTPS" || variable == "GATEWAY_INTERFACE" ||
      variable == "SERVER_ADMIN") {
    if (buffer == nullptr) return 0;
    std::string value;
    if (variable == "SERVER_PORT") value = std::to_string(entry != nullptr ? entry->port : 0);
    if (variable == "HTTPS") value = entry != nullptr && entry->ssl ? "on" : "off";
    if (variable == "GATEWAY_INTERFACE") value = "CGI/1.1";
    if (variable == "SERVER_ADMIN") value = bound_worker != nullptr ? bound_worker->serving.ServerAdmin : "";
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
  std::string value;
  bool known;
  {
    // The close event and FinishRequest free the path buffers under this lock, possibly while a
    // plug-in thread asks; re-entrant, so hooks running under it may ask too.
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    known = LookupRequestVariable(ServerOf(server), conn_id, *context, variable, value);
  }
  CopyBounded(buffer, known ? value : std::string(), kVariableBufferSize);
  return known ? 1 : 0;
}

int32_t HostReadClient(uintptr_t server, uintptr_t conn_id, void* buffer, int32_t wanted, int32_t* bytes_read) {
  if (FindServerEntry(server) == nullptr) return 0;
  std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id);
  if (!context) return 0;
  if (buffer == nullptr || bytes_read == nullptr) {
    SendStatusPage(500, ServerOf(server), conn_id, false);
    return 0;
  }
  std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
  if (context->closed || context->body_size < 0 || context->body_file < 0 || wanted <= 0) return 0;
  if (context->body_read_position >= context->body_size) return 0;
  int64_t left = context->body_size - context->body_read_position;
  size_t count = static_cast<size_t>(wanted < left ? wanted : left);
  ssize_t n;
  do {
    n = pread(context->body_file, buffer, count, context->body_read_position);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;  // a stored body shorter than announced ends here instead of looping
  *bytes_read = static_cast<int32_t>(n);
  context->body_read_position += n;
  return 1;
}

int32_t HostWriteClient(uintptr_t server, uintptr_t conn_id, const void* data, int32_t length) {
  if (FindServerEntry(server) == nullptr || data == nullptr || length <= 0) return 0;
  net::HttpServer* http_server = ServerOf(server);
  // After the head of an answer without a body, the bytes are taken and dropped: the plug-in goes on
  // reading its back end to the end, and the client never reads them as the next answer.
  if (std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id)) {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    if (context->drop_body_writes && !context->closed) return 1;
  }
  if (!http_server->Send(conn_id, static_cast<const char*>(data), static_cast<size_t>(length))) return 0;
  // A plug-in relays a program's output as fast as the program writes it; behind a client that
  // reads slowly it waits here, so the program waits on its pipe instead of the output piling up in
  // memory. A client that stops reading is closed by the idle timeout, which ends the wait.
  return http_server->WaitForUnsentBytes(conn_id, kPluginUnsentBound) ? 1 : 0;
}

int32_t HostSupportFunction(uintptr_t server, uintptr_t conn_id, int32_t code, uintptr_t param, const void* data,
                            int32_t length) {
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
    case SUPPORT_SEND_HEADERS:
      if (data != nullptr && length > 0 &&
          ParsePluginResponse(*context, static_cast<const char*>(data), static_cast<size_t>(length))) {
        return 1;
      }
      break;
    case SUPPORT_END_REQUEST:
      FinishRequest(http_server, conn_id, context->close_flag);
      return 1;
    default:
      break;
  }
  ReleaseConnection(http_server, conn_id);
  return 0;
}

}  // namespace kovra
