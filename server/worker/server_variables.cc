#include "server/worker/server_variables.h"

#include <strings.h>

#include <cstring>
#include <utility>
#include <vector>

#include "server/config/process_globals.h"
#include "server/net/request.h"
#include "server/worker/connection_context.h"
#include "server/worker/virtual_hosts.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool IsCookieHeader(std::string_view name) { return name.size() == 6 && strncasecmp(name.data(), "cookie", 6) == 0; }

// "X_User" and "X-User" would both become HTTP_X_USER, so a client could pass a header off as one
// that a proxy in front sets; names with "_" never become HTTP_ variables.
bool HasCgiName(std::string_view name) { return name.find('_') == std::string_view::npos; }

char CgiNameCharacter(char c) { return c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c); }

// Whether name is "HTTP_" followed by the CGI form of header.
bool IsCgiNameOf(std::string_view name, std::string_view header) {
  if (name.size() != 5 + header.size() || name.substr(0, 5) != "HTTP_") return false;
  for (size_t i = 0; i < header.size(); ++i) {
    if (name[5 + i] != CgiNameCharacter(header[i])) return false;
  }
  return true;
}

// The headers that become HTTP_ variables one each: every header with a CGI name but the cookies.
bool IsHeaderVariable(std::string_view header) { return !IsCookieHeader(header) && HasCgiName(header); }

// Cookies are kept apart from the other headers: the non-empty "name=value" pieces of every Cookie
// header in order, blanks around them trimmed, for the caller to join with "; ".
template <typename Use>
void ForEachCookiePiece(const HeaderList& headers, Use use) {
  for (const auto& [name, value] : headers) {
    if (!IsCookieHeader(name)) continue;
    size_t start = 0;
    while (start < value.size()) {
      size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string_view piece(value.data() + start, end - start);
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      if (!piece.empty()) use(piece);
      start = end + 1;
    }
  }
}

void AppendCookieText(const HeaderList& headers, std::string& text) {
  bool first = true;
  ForEachCookiePiece(headers, [&](std::string_view piece) {
    if (!first) text += "; ";
    text += piece;
    first = false;
  });
}

std::string_view PathText(const char* buffer) { return buffer != nullptr ? std::string_view(buffer) : std::string_view(); }

const HeaderList kNoHeaders;

// What a variable getter reads from: the connection's current request and its path record. A
// connection between requests has no head: its request variables are empty.
struct VariableSource {
  const ConnectionContext& context;
  const net::Request* head;
  std::string_view uri;  // decoded path, then "?" and the query when there is one
  size_t question;       // where the query starts in uri, or npos

  explicit VariableSource(const ConnectionContext& of)
      : context(of),
        head(of.request != nullptr ? of.request->head.get() : nullptr),
        uri(PathText(of.path_record.uri_path)),
        question(uri.find('?')) {}

  const HeaderList& Headers() const { return head != nullptr ? head->headers : kNoHeaders; }
  std::string_view Path() const { return uri.substr(0, question); }
  std::string_view Query() const { return question == std::string_view::npos ? std::string_view() : uri.substr(question + 1); }
  // The client's address; port receives its port.
  void RemoteAddress(std::string& address, uint16_t& port) const {
    if (context.server != nullptr) context.server->GetRemoteAddress(context.conn_id, address, port);
  }
};

// A getter fills value, which it finds empty; every variable of the tables has a value, empty where
// the request lacks what it names.
using VariableGetter = void (*)(const VariableSource& source, std::string& value);

struct RequestVariable {
  std::string_view name;
  VariableGetter get;
};

void GetFilePath(const VariableSource& source, std::string& value) { value = PathText(source.context.path_record.file_path); }
void GetUri(const VariableSource& source, std::string& value) { value = source.uri; }
void GetLocalAddress(const VariableSource&, std::string& value) { value = "0.0.0.0"; }
void GetRemoteAddress(const VariableSource& source, std::string& value) {
  uint16_t port = 0;
  source.RemoteAddress(value, port);
}

// The connection-bound variables that hold one value each, by name; both the by-name lookup and the
// variable set read them from here, the set in this order.
constexpr RequestVariable kRequestVariables[] = {
    {"SERVER_SOFTWARE", [](const VariableSource&, std::string& value) { value = kIdentityText; }},
    {"SERVER_NAME",
     [](const VariableSource& source, std::string& value) {
       if (source.head != nullptr) value = source.head->Host();
     }},
    {"CONTENT_LENGTH",
     [](const VariableSource& source, std::string& value) {
       const int64_t size = source.context.request ? source.context.request->body_size : 0;
       value = std::to_string(size < 0 ? 0 : size);
     }},
    {"SCRIPT_NAME", [](const VariableSource& source, std::string& value) { value = source.Path(); }},
    {"CONTENT_TYPE",
     [](const VariableSource& source, std::string& value) {
       const std::string* found = source.head != nullptr ? source.head->Find(net::KnownHeader::kContentType) : nullptr;
       if (found != nullptr) value = *found;
     }},
    {"SCRIPT_FILENAME", GetFilePath},
    {"DOCUMENT_URI", GetFilePath},
    {"REQUEST_FILENAME", GetFilePath},
    {"PATH_TRANSLATED", GetFilePath},
    {"REQUEST_METHOD",
     [](const VariableSource& source, std::string& value) {
       if (source.head != nullptr) value = source.head->method;
     }},
    {"SERVER_PROTOCOL", [](const VariableSource&, std::string& value) { value = "HTTP/1.1"; }},
    // The version the client spoke: plug-ins frame bodies for HTTP/1.0 clients without chunking.
    {"Kovra_ClientProtocol",
     [](const VariableSource& source, std::string& value) {
       value = source.head != nullptr && source.head->version == net::kHttp10 ? "HTTP/1.0" : "HTTP/1.1";
     }},
    {"QUERY_STRING", [](const VariableSource& source, std::string& value) { value = source.Query(); }},
    {"REDIRECT_STATUS", [](const VariableSource&, std::string& value) { value = "200"; }},
    {"REMOTE_ADDR", GetRemoteAddress},
    {"REMOTE_HOST", GetRemoteAddress},
    {"REMOTE_PORT",
     [](const VariableSource& source, std::string& value) {
       uint16_t port = 0;
       source.RemoteAddress(value, port);
       value = std::to_string(port);
     }},
    {"REQUEST_URI", GetUri},
    {"URL", GetUri},
    {"LOCAL_ADDR", GetLocalAddress},
    {"SERVER_ADDR", GetLocalAddress},
    {"DOCUMENT_ROOT", [](const VariableSource& source, std::string& value) { value = PathText(source.context.path_record.root_path); }},
};

// "ALL_HTTP" and "ALL_RAW": one line per header (cookies left out), then the cookie line. A request
// without headers has both, empty.
void GetAllHeaderLines(const VariableSource& source, std::string& value, bool raw) {
  const HeaderList& headers = source.Headers();
  if (headers.empty()) return;
  for (const auto& [header, header_value] : headers) {
    if (IsCookieHeader(header) || (!raw && !HasCgiName(header))) continue;
    if (!value.empty()) value += "\r\n";
    if (raw) {
      value.append(header).append(": ");
    } else {
      value += "HTTP_";
      for (char c : header) value += CgiNameCharacter(c);
      value += ':';
    }
    value += header_value;
  }
  value += raw ? "\r\nCookie: " : "\r\nHTTP_COOKIE:";
  AppendCookieText(headers, value);
  if (!raw) value += "\r\n";
}

// "HTTP_<NAME>": the first header whose CGI name it is; a request without headers has every such
// variable, empty.
bool GetHeaderVariable(const VariableSource& source, std::string_view name, std::string& value) {
  const HeaderList& headers = source.Headers();
  if (headers.empty()) return true;
  for (const auto& [header, header_value] : headers) {
    if (IsHeaderVariable(header) && IsCgiNameOf(name, header)) {
      value = header_value;
      return true;
    }
  }
  return false;
}

// The variables of the server a plug-in names, answered without a connection.
using ServerVariableGetter = void (*)(const ServerEntry* entry, const WorkerContext* worker, std::string& value);

struct ServerVariable {
  std::string_view name;
  ServerVariableGetter get;
};

constexpr ServerVariable kServerVariables[] = {
    {"SERVER_PORT",
     [](const ServerEntry* entry, const WorkerContext*, std::string& value) {
       value = std::to_string(entry != nullptr ? entry->port : 0);
     }},
    {"HTTPS",
     [](const ServerEntry* entry, const WorkerContext*, std::string& value) {
       value = entry != nullptr && entry->ssl ? "on" : "off";
     }},
    {"GATEWAY_INTERFACE", [](const ServerEntry*, const WorkerContext*, std::string& value) { value = "CGI/1.1"; }},
    {"SERVER_ADMIN",
     [](const ServerEntry*, const WorkerContext* worker, std::string& value) {
       if (worker != nullptr) value = worker->serving.ServerAdmin;
     }},
};

// Writes a variable set into the caller's buffer while it fits and counts its bytes throughout, so
// one pass gives both the set and the size a retry needs.
class VariableSetWriter {
 public:
  VariableSetWriter(char* buffer, size_t size) : buffer_(buffer), size_(buffer != nullptr ? size : 0) {}

  void Add(std::string_view name, std::string_view value) {
    Put(name);
    Put("=");
    PutValue(value);
    Put(std::string_view("", 1));
  }

  // "HTTP_" and the header's CGI name, "=" and its value.
  void AddHeader(std::string_view header, std::string_view value) {
    Put("HTTP_");
    if (Fits(header.size())) {
      for (size_t i = 0; i < header.size(); ++i) buffer_[used_ + i] = CgiNameCharacter(header[i]);
    }
    used_ += header.size();
    Put("=");
    PutValue(value);
    Put(std::string_view("", 1));
  }

  // The cookie entry: HTTP_COOKIE and the pieces of every Cookie header joined by "; ".
  void AddCookies(const HeaderList& headers) {
    Put("HTTP_COOKIE=");
    bool first = true;
    ForEachCookiePiece(headers, [&](std::string_view piece) {
      if (!first) Put("; ");
      PutValue(piece);
      first = false;
    });
    Put(std::string_view("", 1));
  }

  size_t Finish() {
    Put(std::string_view("", 1));
    return used_;
  }

 private:
  bool Fits(size_t count) const { return used_ <= size_ && count <= size_ - used_; }

  // Once a piece did not fit, used_ has passed size_ and nothing later is written.
  void Put(std::string_view piece) {
    if (Fits(piece.size())) std::memcpy(buffer_ + used_, piece.data(), piece.size());
    used_ += piece.size();
  }

  // A NUL would end the entry early and let the rest pass for another entry: a value ends at its
  // first NUL, as its by-name copy does for a reader of C strings.
  void PutValue(std::string_view value) { Put(value.substr(0, value.find('\0'))); }

  char* buffer_;
  size_t size_;
  size_t used_ = 0;
};

}  // namespace

bool LookupServerVariable(std::string_view name, const ServerEntry* entry, const WorkerContext* worker,
                          std::string& value) {
  for (const ServerVariable& variable : kServerVariables) {
    if (variable.name == name) {
      value.clear();
      variable.get(entry, worker, value);
      return true;
    }
  }
  return false;
}

bool LookupRequestVariable(const ConnectionContext& context, std::string_view name, std::string& value) {
  value.clear();
  const VariableSource source(context);
  for (const RequestVariable& variable : kRequestVariables) {
    if (variable.name == name) {
      variable.get(source, value);
      return true;
    }
  }
  if (name == "HTTP_COOKIE") {
    AppendCookieText(source.Headers(), value);
    return true;
  }
  if (name == "ALL_HTTP" || name == "ALL_RAW") {
    GetAllHeaderLines(source, value, name == "ALL_RAW");
    return true;
  }
  if (name.substr(0, 5) == "HTTP_") return GetHeaderVariable(source, name, value);
  return false;
}

size_t WriteVariableSet(const ConnectionContext& context, const ServerEntry* entry, char* buffer, size_t size) {
  VariableSetWriter writer(buffer, size);
  std::string value;  // one buffer for every getter: its room is kept from one variable to the next
  value.reserve(256);
  for (const ServerVariable& variable : kServerVariables) {
    value.clear();
    variable.get(entry, context.worker, value);
    writer.Add(variable.name, value);
  }
  const VariableSource source(context);
  for (const RequestVariable& variable : kRequestVariables) {
    value.clear();
    variable.get(source, value);
    writer.Add(variable.name, value);
  }
  // The lines of ALL_HTTP, each whole.
  const HeaderList& headers = source.Headers();
  if (!headers.empty()) {
    for (const auto& [header, header_value] : headers) {
      if (IsHeaderVariable(header)) writer.AddHeader(header, header_value);
    }
    writer.AddCookies(headers);
  }
  return writer.Finish();
}

}  // namespace kovra
