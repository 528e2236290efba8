// The request road of Kovra_ISAPI: choosing the extension, the control block and its callbacks on
// top of the request's host functions, and the end of the request.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/text_rules.h"
#include "platform/url_path.h"
#include "plugins/common/plugin_glue.h"
#include "plugins/isapi/isapi_plugin.h"

namespace kovra::plugins::isapi {
namespace {

constexpr size_t kVariableBufferSize = 4096;
constexpr int64_t kLargestTotalBytes = 2147483647;

// The head of a body written before any head was asked for: the two lines without the blank line.
constexpr std::string_view kDefaultHead = "Content-Type: text/html\r\nTransfer-Encoding: chunked\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// One request of an extension. Its address is the control block's ConnID, the handle every callback
// receives.
//
// Lifetime: two holders, the session (released by FinishIsapiRequest) and the running
// HttpExtensionProc call (released when it returns); the last one frees the context, so a session
// ended inside HttpExtensionProc, or on another thread before it returns, is still safe.
// `lock` serialises the head decision and the writes of one callback (a chunk is three writes), so
// callbacks from several threads of an extension never interleave their bytes.
struct IsapiRequestContext {
  uintptr_t server = 0;
  uintptr_t conn_id = 0;
  HostGetServerVariableProc get_server_variable = nullptr;
  HostWriteClientProc write_client = nullptr;
  HostReadClientProc read_client = nullptr;
  HostSupportFunctionProc server_support = nullptr;
  std::string method;
  std::string query;
  std::string path_info;
  std::string path_translated;
  std::string content_type;
  bool head_request = false;  // HEAD: heads go out, body bytes never do
  EXTENSION_CONTROL_BLOCK ecb{};

  std::mutex lock;
  bool head_sent = false;  // at most one head per request
  bool raw_body = false;   // true: body bytes go out as written; false: each write is one chunk
  std::atomic<bool> finished{false};
  std::atomic<int> holders{2};
};

void ReleaseContext(IsapiRequestContext* context) {
  if (context->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete context;
}

// The context behind a callback's connection handle, or nullptr (errno set) when the request has
// ended or the handle is missing.
IsapiRequestContext* LiveContext(HCONN conn_id) {
  auto* context = static_cast<IsapiRequestContext*>(conn_id);
  if (context == nullptr || context->finished.load(std::memory_order_acquire)) {
    errno = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  return context;
}

int32_t Refuse(int error) {
  errno = error;
  return 0;
}

// The value of a server variable through a 4096-byte buffer; "" for an unknown name.
std::string GetServerVariableText4096(HostGetServerVariableProc get_server_variable, uintptr_t server,
                                      uintptr_t conn_id, const char* name) {
  std::string buffer(kVariableBufferSize, '\0');
  get_server_variable(server, conn_id, name, buffer.data());
  buffer.resize(strnlen(buffer.c_str(), kVariableBufferSize - 1));
  return buffer;
}

std::string HostVariable(const IsapiRequestContext& context, const char* name) {
  return GetServerVariableText4096(context.get_server_variable, context.server, context.conn_id, name);
}

// CONTENT_LENGTH for cbTotalBytes: decimal digits, saturating at 2147483647.
uint32_t TotalBytes(std::string_view content_length) {
  int64_t value = 0;
  for (char c : content_length) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > kLargestTotalBytes) return static_cast<uint32_t>(kLargestTotalBytes);
  }
  return static_cast<uint32_t>(value);
}

const IsapiExtension* FindExtension(const IsapiTables& tables, std::string_view file_extension) {
  for (const IsapiHandlerMapping& mapping : tables.mappings) {
    if (mapping.file_extension != file_extension) continue;
    for (const IsapiExtension& extension : tables.extensions) {
      if (extension.name == mapping.extension_name) return &extension;
    }
    return nullptr;  // the first matching mapping decides
  }
  return nullptr;
}

// A plug-in's status page ends the request by itself: no support code 5 follows it, since once the
// request has ended the connection may already be serving the client's next request.
void SendErrorAndEnd(const PluginRequestBlock& block, std::string_view text) {
  SendStatusText(block.server_support, block.server, block.conn_id, 500, text);
}

// write_client takes at most 2^31 - 1 bytes at a time. False when the host refused bytes.
bool WriteAll(const IsapiRequestContext& context, const char* data, size_t length) {
  bool accepted = true;
  while (length > 0) {
    size_t piece = std::min<size_t>(length, std::numeric_limits<int32_t>::max());
    if (WriteClient(context.write_client, context.server, context.conn_id, data, static_cast<int32_t>(piece)) == 0) {
      accepted = false;
    }
    data += piece;
    length -= piece;
  }
  return accepted;
}

bool WriteText(const IsapiRequestContext& context, std::string_view text) {
  return WriteAll(context, text.data(), text.size());
}

// Sends the one head of the request with its framing; false when the host could not send it (it
// has then released the connection). Caller holds context.lock.
bool SendHead(IsapiRequestContext& context, std::string_view head, bool raw_body) {
  context.head_sent = true;
  context.raw_body = raw_body;
  return SendHeaders(context.server_support, context.server, context.conn_id, head) != 0;
}

// True when the header lines frame the body themselves. Lines are read as the host reads a head:
// up to the first blank line, split at CR LF, the name before the first ":" in any letter case.
bool FramesItsOwnBody(std::string_view headers) {
  bool frames = false;
  platform::ForEachCrLfLine(headers.substr(0, headers.find("\r\n\r\n")), [&](std::string_view line) {
    std::string_view name = line.substr(0, line.find(':'));
    if (name.size() < line.size() && (platform::EqualsIgnoreAsciiCase(name, "Content-Length") ||
                                      platform::EqualsIgnoreAsciiCase(name, "Transfer-Encoding"))) {
      frames = true;
    }
  });
  return frames;
}

int32_t SendResponseHeader(IsapiRequestContext& context, const char* status, const char* headers) {
  std::string_view status_text = status != nullptr ? status : "";
  std::string_view header_text = headers != nullptr ? headers : "";
  // A line break in the status would end the head before the framing line that follows it.
  if (status_text.find_first_of("\r\n") != std::string_view::npos) return Refuse(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(context.lock);
  if (context.head_sent) return Refuse(ERROR_INVALID_PARAMETER);
  const bool raw_body = FramesItsOwnBody(header_text);
  std::string head = "Status: ";
  head.append(status_text).append(raw_body ? "\r\n" : "\r\nTransfer-Encoding: chunked\r\n").append(header_text);
  return SendHead(context, head, raw_body) ? 1 : Refuse(EPIPE);
}

int32_t SendRedirect(IsapiRequestContext& context, const char* url) {
  if (url == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  std::string_view location(url);
  // The URL often comes from the client; a line break in it would forge header lines.
  if (location.find_first_of("\r\n") != std::string_view::npos) return Refuse(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(context.lock);
  if (context.head_sent) return Refuse(ERROR_INVALID_PARAMETER);
  std::string head = "Status: 302 Found\r\nLocation: ";
  head.append(location).append("\r\n\r\n");
  return SendHead(context, head, true) ? 1 : Refuse(EPIPE);
}

// The URL's physical path, DOCUMENT_ROOT followed by the URL. A URL that does not begin with "/" (it
// would extend the root's own name: "/srv/www" + "-private") or that climbs out of the document root
// is refused, and so is a path that does not fit the record's field (its path is then "").
int32_t MapUrlToPath(IsapiRequestContext& context, const char* url, HSE_URL_MAPEX_INFO* info) {
  if (url == nullptr || info == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  info->lpszPath[0] = '\0';
  const std::string_view url_text(url);
  if (url_text.empty() || platform::PathCouldEscapeRoot(url_text)) return Refuse(ERROR_INVALID_PARAMETER);
  const std::string root = HostVariable(context, "DOCUMENT_ROOT");
  std::string path = root + url;
  if (!platform::IsInsideDocumentRoot(root, path)) return Refuse(ERROR_INVALID_PARAMETER);
  if (path.size() >= sizeof info->lpszPath) return Refuse(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(info->lpszPath, path.c_str(), path.size() + 1);
  return 1;
}

void FinishIsapiRequest(IsapiRequestContext* context);

// --- The callbacks of the control block -------------------------------------------------------

int32_t IsapiGetServerVariable(HCONN conn_id, char* name, void* buffer, uint32_t* size) {
  IsapiRequestContext* context = LiveContext(conn_id);
  if (context == nullptr) return 0;
  if (name == nullptr || size == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  const std::string variable = platform::AsciiUpper(name);
  const std::string connection = std::to_string(context->conn_id);
  std::string value;
  bool answered_here = true;
  if (variable == "APPL_PHYSICAL_PATH") {
    value = HostVariable(*context, "DOCUMENT_ROOT");
  } else if (variable == "INSTANCE_ID") {
    value = connection;
  } else if (variable == "APPL_MD_PATH") {
    value = "/LM/W3SVC/" + connection + "/ROOT";
  } else if (variable == "INSTANCE_META_PATH") {
    value = "/LM/W3SVC/" + connection;
  } else if (variable == "SERVER_PORT_SECURE") {
    value = HostVariable(*context, "HTTPS") == "on" ? HostVariable(*context, "SERVER_PORT") : "0";
  } else {
    answered_here = false;
    value = HostVariable(*context, variable.c_str());
  }
  const uint32_t needed = static_cast<uint32_t>(value.size() + 1);
  const uint32_t capacity = buffer != nullptr ? *size : 0;
  if (needed > capacity) {
    *size = needed;
    return Refuse(ERROR_INSUFFICIENT_BUFFER);
  }
  if (!answered_here && value.empty()) {
    *size = 1;
    return Refuse(ERROR_NO_DATA);
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return 1;
}

// Every write is done before the call returns, whatever the reserved flags ask. FALSE (EPIPE) when
// the host did not accept the bytes, so that an extension stops writing to a client that has gone.
int32_t IsapiWriteClient(HCONN conn_id, void* data, uint32_t* bytes, uint32_t /*reserved*/) {
  IsapiRequestContext* context = LiveContext(conn_id);
  if (context == nullptr) return 0;
  if (bytes == nullptr || (data == nullptr && *bytes > 0)) return Refuse(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(context->lock);
  if (context->finished.load(std::memory_order_acquire)) return Refuse(ERROR_INVALID_PARAMETER);
  bool accepted = true;
  if (!context->head_sent) accepted = SendHead(*context, kDefaultHead, false);
  if (context->head_request) return accepted ? 1 : Refuse(EPIPE);
  const uint32_t count = *bytes;
  const char* body = static_cast<const char*>(data);
  if (context->raw_body) {
    accepted = WriteAll(*context, body, count) && accepted;
  } else if (count > 0) {
    accepted = WriteText(*context, platform::HexTextEven(count) + "\r\n") && accepted;
    accepted = WriteAll(*context, body, count) && accepted;
    accepted = WriteText(*context, "\r\n") && accepted;
  }
  return accepted ? 1 : Refuse(EPIPE);
}

int32_t IsapiReadClient(HCONN conn_id, void* buffer, uint32_t* size) {
  IsapiRequestContext* context = LiveContext(conn_id);
  if (context == nullptr) return 0;
  if (buffer == nullptr || size == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  const int32_t wanted = static_cast<int32_t>(std::min<uint32_t>(*size, std::numeric_limits<int32_t>::max()));
  int32_t count = 0;
  if (ReadClient(context->read_client, context->server, context->conn_id, buffer, wanted, &count) != 1) {
    return Refuse(ERROR_NO_DATA);
  }
  *size = static_cast<uint32_t>(count);
  return 1;
}

int32_t IsapiServerSupport(HCONN conn_id, uint32_t request, void* buffer, uint32_t* /*size*/, uint32_t* data_type) {
  IsapiRequestContext* context = LiveContext(conn_id);
  if (context == nullptr) return 0;
  switch (request) {
    case HSE_REQ_SEND_URL_REDIRECT_RESP:
    case HSE_REQ_SEND_URL:
      return SendRedirect(*context, static_cast<const char*>(buffer));
    case HSE_REQ_SEND_RESPONSE_HEADER:
      return SendResponseHeader(*context, static_cast<const char*>(buffer), reinterpret_cast<const char*>(data_type));
    case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
      if (info == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
      return SendResponseHeader(*context, info->pszStatus, info->pszHeader);
    }
    case HSE_REQ_DONE_WITH_SESSION:
      FinishIsapiRequest(context);
      return 1;
    case HSE_REQ_MAP_URL_TO_PATH_EX:
      return MapUrlToPath(*context, static_cast<const char*>(buffer), reinterpret_cast<HSE_URL_MAPEX_INFO*>(data_type));
    case HSE_APPEND_LOG_PARAMETER:
      if (buffer == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
      LogMessage(context->server_support, context->server, context->conn_id, static_cast<const char*>(buffer));
      return 1;
    default:
      LogMessage(context->server_support, context->server, context->conn_id,
                 "ISAPI : Unsupported ServerSupportFunction: " + std::to_string(request));
      return Refuse(ERROR_INVALID_PARAMETER);
  }
}

// The end of the request, once: the last chunk, the extension's log text, then the end through the
// host. A request that ends without any head gets the 500 page, so the client is never left
// without an answer.
void FinishIsapiRequest(IsapiRequestContext* context) {
  bool head_sent;
  {
    std::lock_guard<std::mutex> guard(context->lock);
    if (context->finished.exchange(true, std::memory_order_acq_rel)) return;
    head_sent = context->head_sent;
    if (head_sent && !context->raw_body && !context->head_request) WriteText(*context, kLastChunk);
  }
  const char* log_data = context->ecb.lpszLogData;
  LogMessage(context->server_support, 0, 0, std::string_view(log_data, strnlen(log_data, HSE_LOG_BUFFER_LEN)));
  if (head_sent) {
    EndRequest(context->server_support, context->server, context->conn_id);
  } else {
    SendStatusText(context->server_support, context->server, context->conn_id, 500, "");
  }
  ReleaseContext(context);
}

IsapiRequestContext* NewRequestContext(const PluginRequestBlock& block, std::string path_translated,
                                       const std::string& document_root) {
  auto* context = new IsapiRequestContext;
  context->server = block.server;
  context->conn_id = block.conn_id;
  context->get_server_variable = block.get_server_variable;
  context->write_client = block.write_client;
  context->read_client = block.read_client;
  context->server_support = block.server_support;
  context->path_translated = std::move(path_translated);
  if (context->path_translated.size() > document_root.size()) {
    context->path_info = context->path_translated.substr(document_root.size());
  }
  context->method = HostVariable(*context, "REQUEST_METHOD");
  context->query = HostVariable(*context, "QUERY_STRING");
  context->content_type = HostVariable(*context, "CONTENT_TYPE");
  context->head_request = context->method == "HEAD";

  EXTENSION_CONTROL_BLOCK& ecb = context->ecb;
  ecb.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
  ecb.dwVersion = HSE_VERSION_MAJOR << 16 | HSE_VERSION_MINOR;
  ecb.ConnID = context;
  ecb.dwHttpStatusCode = 200;
  ecb.lpszMethod = context->method.data();
  ecb.lpszQueryString = context->query.data();
  ecb.lpszPathInfo = context->path_info.data();
  ecb.lpszPathTranslated = context->path_translated.data();
  ecb.cbTotalBytes = TotalBytes(HostVariable(*context, "CONTENT_LENGTH"));
  ecb.cbAvailable = 0;
  ecb.lpbData = nullptr;
  ecb.lpszContentType = context->content_type.data();
  ecb.GetServerVariable = IsapiGetServerVariable;
  ecb.WriteClient = IsapiWriteClient;
  ecb.ReadClient = IsapiReadClient;
  ecb.ServerSupportFunction = IsapiServerSupport;
  return context;
}

// Drops the HttpExtensionProc holder however the call is left.
class CallHolder {
 public:
  explicit CallHolder(IsapiRequestContext* context) : context_(context) {}
  ~CallHolder() { ReleaseContext(context_); }
  CallHolder(const CallHolder&) = delete;
  CallHolder& operator=(const CallHolder&) = delete;

 private:
  IsapiRequestContext* context_;
};

}  // namespace

int32_t RunIsapiRequest(PluginRequestBlock* block) { return RunIsapiRequest(block, PluginTables()); }

int32_t RunIsapiRequest(PluginRequestBlock* block, const IsapiTables& tables) {
  if (block == nullptr) return 0;
  const PluginRequestBlock words = *block;  // the block may be freed while a request is pending
  std::string path_translated =
      GetServerVariableText4096(words.get_server_variable, words.server, words.conn_id, "PATH_TRANSLATED");
  const std::string document_root =
      GetServerVariableText4096(words.get_server_variable, words.server, words.conn_id, "DOCUMENT_ROOT");

  const size_t dot = path_translated.rfind('.');
  if (dot == std::string::npos) {
    SendErrorAndEnd(words, "<li>错误的扩展名。</li>");
    return 0;
  }
  const std::string file_extension = platform::AsciiLower(std::string_view(path_translated).substr(dot + 1));
  const IsapiExtension* extension = FindExtension(tables, file_extension);
  if (extension == nullptr) {
    SendErrorAndEnd(words, "<li>找不到用于处理 " + platform::HtmlEscape(file_extension) + " 请求的 ISAPI 扩展。</li>");
    return 0;
  }

  IsapiRequestContext* context = NewRequestContext(words, std::move(path_translated), document_root);
  CallHolder call(context);
  const uint32_t status = extension->http_extension_proc(&context->ecb);
  // Only a pending request waits for HSE_REQ_DONE_WITH_SESSION; any status the interface does not
  // define ends the request as HSE_STATUS_ERROR does, or its context and its client would wait for ever.
  if (status != HSE_STATUS_PENDING) {
    if (status != HSE_STATUS_SUCCESS && status != HSE_STATUS_SUCCESS_AND_KEEP_CONN && status != HSE_STATUS_ERROR) {
      LogMessage(context->server_support, context->server, context->conn_id,
                 "ISAPI : Unknown status returned by HttpExtensionProc: " + std::to_string(status));
    }
    FinishIsapiRequest(context);
  }
  return 0;
}

}  // namespace kovra::plugins::isapi
