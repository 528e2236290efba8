#include "server/worker/response_head.h"

#include <unistd.h>

#include <string>

#include "server/config/process_globals.h"
#include "server/config/server_settings.h"
#include "server/http/access_log_text.h"
#include "server/http/http_date.h"
#include "server/http/status_page.h"
#include "server/log/error_log.h"
#include "server/worker/connection_context.h"
#include "server/worker/virtual_hosts.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

// The access-log line of the answer, composed under the context's lock (the request's data may be
// released by another thread otherwise). The request fields come from the request data while the
// request lasts, else (an answer before the headers were complete, a request ended twice) from
// the network layer.
std::string AccessLogLineText(ConnectionContext& context, int status, std::string_view reason) {
  net::HttpServer* server = context.server;
  const net::ConnId conn_id = context.conn_id;
  std::string address;
  uint16_t port = 0;
  server->GetRemoteAddress(conn_id, address, port);
  if (const RequestData* request = context.request.get()) {
    return AccessLogText(address, port, request->method, request->url_path, request->url_query, status, reason);
  }
  return AccessLogText(address, port, server->GetMethod(conn_id), server->GetUrlPath(conn_id),
                       server->GetUrlQuery(conn_id), status, reason);
}

int AccessLogDescriptor(const ConnectionContext& context) {
  if (!context.worker->settings.WriteAccessLog || context.site == nullptr) return -1;
  return context.site->access_log_fd;
}

bool IsLineText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The network layer's heads always carry a length (the body's, 0 without one); a plug-in's head that
// must carry none (a HEAD answer, a body that ends with the connection) goes out as raw bytes of the
// same shape instead.
bool SendHeadWithoutLength(net::HttpServer* server, net::ConnId conn_id, int status, std::string_view reason,
                           const std::vector<net::HeaderField>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  if (IsLineText(reason)) head += reason;
  head += "\r\n";
  for (const net::HeaderField& header : headers) {
    if (header.name.empty() || !IsLineText(header.name) || !IsLineText(header.value)) continue;
    head.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  head += "\r\n";
  return server->Send(conn_id, head.data(), head.size());
}

}  // namespace

bool IsHeadRequest(net::HttpServer* server, net::ConnId conn_id) { return server->GetMethod(conn_id) == "HEAD"; }

bool IsHeadRequest(const ConnectionContext& context) {
  return context.request ? context.request->method == "HEAD" : IsHeadRequest(context.server, context.conn_id);
}

int SendResponse(net::HttpServer* server, net::ConnId conn_id, int status,
                 std::vector<net::HeaderField> headers, const ResponseOptions& options) {
  std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id);
  if (!context) {
    if (options.file >= 0) close(options.file);
    return 0;
  }
  return SendResponse(*context, status, std::move(headers), options);
}

int SendResponse(ConnectionContext& context, int status, std::vector<net::HeaderField> headers,
                 const ResponseOptions& options) {
  net::HttpServer* server = context.server;
  const net::ConnId conn_id = context.conn_id;
  std::vector<net::HeaderField> all;
  all.reserve(headers.size() + 3);
  all.push_back(net::HeaderField{"Server", kIdentityText});
  all.push_back(net::HeaderField{"Date", FormatHttpDate()});
  for (net::HeaderField& header : headers) all.push_back(std::move(header));
  std::string_view reason = options.reason_given || !options.reason.empty() ? options.reason : std::string_view(ReasonPhrase(status));
  int log_fd = -1;
  std::string log_text;
  {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context.lock);
    if (context.closed) {
      if (options.file >= 0) close(options.file);
      return 0;
    }
    if (!options.suppress_connection) {
      const bool keep_alive = context.request ? context.request->keep_alive : server->IsKeepAlive(conn_id);
      all.push_back(net::HeaderField{"Connection", keep_alive ? "Keep-Alive" : "close"});
    }
    if (options.mark_close) context.close_flag = true;
    log_fd = AccessLogDescriptor(context);
    if (log_fd >= 0) log_text = AccessLogLineText(context, status, reason);
  }
  if (log_fd >= 0) AppendStampedLineGathered(log_fd, log_text);
  bool accepted;
  if (options.without_added_length && options.file < 0 && !options.shared_body && options.body_length == 0) {
    accepted = SendHeadWithoutLength(server, conn_id, status, reason, all);
  } else if (options.file >= 0) {
    accepted = server->SendLocalFile(conn_id, status, reason, all, options.file, options.file_offset,
                                     options.file_length);
  } else if (options.shared_body) {
    accepted = server->SendResponseSharedBody(conn_id, status, reason, all, options.shared_body);
  } else {
    accepted = server->SendResponse(conn_id, status, reason, all, options.body, options.body_length);
  }
  return accepted ? 1 : 0;
}

namespace {

void SendPage(int status, net::HttpServer* server, net::ConnId conn_id, const std::string& page, bool close) {
  std::vector<net::HeaderField> headers{{"Content-Type", "text/html; charset=utf-8"},
                                        {"Content-Length", std::to_string(page.size())}};
  ResponseOptions options;
  if (close) {
    headers.push_back({"Connection", "close"});
    options.suppress_connection = true;
  }
  if (!IsHeadRequest(server, conn_id)) {
    options.body = page.data();
    options.body_length = page.size();
  }
  SendResponse(server, conn_id, status, std::move(headers), options);
  FinishRequest(server, conn_id, close);
}

}  // namespace

void SendStatusPage(int status, net::HttpServer* server, net::ConnId conn_id, bool close) {
  if (std::to_string(status)[0] == '3') {  // redirect class, 304 among them: no body
    SendResponse(server, conn_id, status, {});
    FinishRequest(server, conn_id, false);
    return;
  }
  SendPage(status, server, conn_id, BuildStatusPage(status), close);
}

void SendPluginStatusPage(int status, net::HttpServer* server, net::ConnId conn_id, const char* text,
                          int32_t length) {
  std::string page;
  if (text != nullptr && length > 0) page = BuildPluginStatusPage(status, text, static_cast<uint32_t>(length));
  SendPage(status, server, conn_id, page, false);
}

}  // namespace kovra
