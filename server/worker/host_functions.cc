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
#include "server/worker/plugin_boundary.h"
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

// What a variable getter reads from: the connection's request and its path record.
struct VariableSource {
  net::HttpServer* server;
  net::ConnId conn_id;
  const ConnectionContext& context;
  std::string_view uri;  // decoded path, then "?" and the query when there is one
  size_t question;       // where the query starts in uri, or npos

  std::string_view Path() const { return uri.substr(0, question); }
  std::string_view Query() const { return question == std::string_view::npos ? std::string_view() : uri.substr(question + 1); }
};

// A getter fills value and says whether the variable has one; a request without the header a
// variable names is still "known" where plug-ins expect an empty value.
using VariableGetter = bool (*)(const VariableSource& source, std::string& value);

struct RequestVariable {
  std::string_view name;
  VariableGetter get;
};

bool GetAllHeaderLines(const VariableSource& source, std::string& value, bool raw) {
  auto all = source.server->GetAllHeaders(source.conn_id);
  if (all.empty()) return true;
  const std::string cookies = CookieText(all);
  for (const auto& [header, header_value] : all) {
    if (IsCookieHeader(header) || (!raw && !HasCgiName(header))) continue;
    if (!value.empty()) value += "\r\n";
    value += raw ? header + ": " + header_value : HeaderCgiName(header) + ":" + header_value;
  }
  value += raw ? "\r\nCookie: " + cookies : "\r\nHTTP_COOKIE:" + cookies + "\r\n";
  return true;
}

bool GetFilePath(const VariableSource& source, std::string& value) {
  value = PathText(source.context.path_record.file_path);
  return true;
}

bool GetRemoteAddress(const VariableSource& source, std::string& value) {
  uint16_t port = 0;
  source.server->GetRemoteAddress(source.conn_id, value, port);
  return true;
}

bool GetUri(const VariableSource& source, std::string& value) {
  value = source.uri;
  return true;
}

bool GetLocalAddress(const VariableSource&, std::string& value) {
  value = "0.0.0.0";
  return true;
}

// The connection-bound variables by name, looked up in order; "HTTP_<header>" names that are not
// here are read from the request's headers (HeaderVariable).
constexpr RequestVariable kRequestVariables[] = {
    {"SERVER_SOFTWARE", [](const VariableSource&, std::string& value) { value = kIdentityText; return true; }},
    {"HTTP_COOKIE",
     [](const VariableSource& source, std::string& value) {
       value = CookieText(source.server->GetAllHeaders(source.conn_id));
       return true;
     }},
    {"ALL_HTTP", [](const VariableSource& source, std::string& value) { return GetAllHeaderLines(source, value, false); }},
    {"ALL_RAW", [](const VariableSource& source, std::string& value) { return GetAllHeaderLines(source, value, true); }},
    {"SERVER_NAME",
     [](const VariableSource& source, std::string& value) {
       value = source.server->GetHost(source.conn_id);
       return true;
     }},
    {"CONTENT_LENGTH",
     [](const VariableSource& source, std::string& value) {
       value = std::to_string(source.context.body_size < 0 ? 0 : source.context.body_size);
       return true;
     }},
    {"SCRIPT_NAME", [](const VariableSource& source, std::string& value) { value = source.Path(); return true; }},
    {"CONTENT_TYPE",
     [](const VariableSource& source, std::string& value) {
       source.server->GetHeader(source.conn_id, "Content-Type", value);
       return true;
     }},
    {"SCRIPT_FILENAME", GetFilePath},
    {"DOCUMENT_URI", GetFilePath},
    {"REQUEST_FILENAME", GetFilePath},
    {"PATH_TRANSLATED", GetFilePath},
    {"REQUEST_METHOD",
     [](const VariableSource& source, std::string& value) {
       value = source.server->GetMethod(source.conn_id);
       return true;
     }},
    {"SERVER_PROTOCOL", [](const VariableSource&, std::string& value) { value = "HTTP/1.1"; return true; }},
    // The version the client spoke: plug-ins frame bodies for HTTP/1.0 clients without chunking.
    {"Kovra_ClientProtocol",
     [](const VariableSource& source, std::string& value) {
       const RequestData* request = source.context.request.get();
       value = request != nullptr && request->head->version == net::kHttp10 ? "HTTP/1.0" : "HTTP/1.1";
       return true;
     }},
    {"QUERY_STRING", [](const VariableSource& source, std::string& value) { value = source.Query(); return true; }},
    {"REDIRECT_STATUS", [](const VariableSource&, std::string& value) { value = "200"; return true; }},
    {"REMOTE_ADDR", GetRemoteAddress},
    {"REMOTE_HOST", GetRemoteAddress},
    {"REMOTE_PORT",
     [](const VariableSource& source, std::string& value) {
       uint16_t port = 0;
       source.server->GetRemoteAddress(source.conn_id, value, port);
       value = std::to_string(port);
       return true;
     }},
    {"REQUEST_URI", GetUri},
    {"URL", GetUri},
    {"LOCAL_ADDR", GetLocalAddress},
    {"SERVER_ADDR", GetLocalAddress},
    {"DOCUMENT_ROOT",
     [](const VariableSource& source, std::string& value) {
       value = PathText(source.context.path_record.root_path);
       return true;
     }},
};

// "HTTP_<NAME>": the first header whose CGI name it is; a request without headers has every such
// variable, empty.
bool HeaderVariable(const VariableSource& source, std::string_view name, std::string& value) {
  auto all = source.server->GetAllHeaders(source.conn_id);
  if (all.empty()) return true;
  for (const auto& [header, header_value] : all) {
    if (!IsCookieHeader(header) && HasCgiName(header) && HeaderCgiName(header) == name) {
      value = header_value;
      return true;
    }
  }
  return false;
}

// The connection-bound variables; false for a name the host does not know.
bool LookupRequestVariable(net::HttpServer* server, net::ConnId conn_id, const ConnectionContext& context,
                           std::string_view name, std::string& value) {
  const std::string_view uri = PathText(context.path_record.uri_path);
  const VariableSource source{server, conn_id, context, uri, uri.find('?')};
  for (const RequestVariable& variable : kRequestVariables) {
    if (variable.name == name) return variable.get(source, value);
  }
  if (name.substr(0, 5) == "HTTP_") return HeaderVariable(source, name, value);
  return false;
}

// The variables of the server a plug-in names, answered without a connection.
using ServerVariableGetter = std::string (*)(const ServerEntry* entry);

struct ServerVariable {
  std::string_view name;
  ServerVariableGetter get;
};

constexpr ServerVariable kServerVariables[] = {
    {"SERVER_PORT", [](const ServerEntry* entry) { return std::to_string(entry != nullptr ? entry->port : 0); }},
    {"HTTPS", [](const ServerEntry* entry) { return std::string(entry != nullptr && entry->ssl ? "on" : "off"); }},
    {"GATEWAY_INTERFACE", [](const ServerEntry*) { return std::string("CGI/1.1"); }},
    {"SERVER_ADMIN",
     [](const ServerEntry*) { return bound_worker != nullptr ? bound_worker->serving.ServerAdmin : std::string(); }},
};

const ServerVariable* FindServerVariable(std::string_view name) {
  for (const ServerVariable& variable : kServerVariables) {
    if (variable.name == name) return &variable;
  }
  return nullptr;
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
  if (const ServerVariable* server_variable = FindServerVariable(variable)) {
    if (buffer == nullptr) return 0;
    CopyBounded(buffer, server_variable->get(entry), kVariableBufferSize);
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
  if (context->closed || context->body_size < 0 || !context->body_file.valid() || wanted <= 0) return 0;
  if (context->body_read_position >= context->body_size) return 0;
  int64_t left = context->body_size - context->body_read_position;
  size_t count = static_cast<size_t>(wanted < left ? wanted : left);
  ssize_t n;
  do {
    n = pread(context->body_file.get(), buffer, count, context->body_read_position);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;  // a stored body shorter than announced ends here instead of looping
  *bytes_read = static_cast<int32_t>(n);
  context->body_read_position += n;
  return 1;
} catch (...) {
  return HostCallFailed("HostReadClient");
}

int32_t HostWriteClient(uintptr_t server, uintptr_t conn_id, const void* data, int32_t length) noexcept try {
  if (FindServerEntry(server) == nullptr || data == nullptr || length <= 0) return 0;
  net::HttpServer* http_server = ServerOf(server);
  // After the head of an answer without a body, the bytes are taken and dropped: the plug-in goes on
  // reading its back end to the end, and the client never reads them as the next answer.
  if (std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id)) {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    if (context->request) context->request->answer_begun = true;  // raw bytes may be a head of the plug-in's own
    if (context->drop_body_writes && !context->closed) return 1;
  }
  if (!http_server->Send(conn_id, {.body = std::string(static_cast<const char*>(data), static_cast<size_t>(length))})) {
    return 0;
  }
  // A plug-in relays a program's output as fast as the program writes it; behind a client that
  // reads slowly it waits here, so the program waits on its pipe instead of the output piling up in
  // memory. A client that stops reading is closed by the idle timeout, which ends the wait.
  return http_server->WaitForUnsentBytes(conn_id, kPluginUnsentBound) ? 1 : 0;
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
} catch (...) {
  return HostCallFailed("HostSupportFunction");
}

}  // namespace kovra
