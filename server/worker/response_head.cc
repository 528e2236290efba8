#include "server/worker/response_head.h"

#include <unistd.h>

#include <string>

#include "server/config/server_settings.h"
#include "server/http/access_log_text.h"
#include "server/http/http_date.h"
#include "server/http/status_page.h"
#include "server/log/error_log.h"
#include "server/startup/process_globals.h"
#include "server/worker/connection_context.h"
#include "server/worker/virtual_hosts.h"

namespace kovra {
namespace {

void WriteAccessLogLine(net::HttpServer* server, net::ConnId conn_id, const ConnectionContext& context, int status,
                        std::string_view reason) {
  if (!g_server_settings.WriteAccessLog || context.site_index == 0 || context.site_index > g_sites.size()) return;
  int fd = g_sites[context.site_index - 1].access_log_fd;
  if (fd < 0) return;
  std::string address;
  uint16_t port = 0;
  server->GetRemoteAddress(conn_id, address, port);
  AppendStampedLine(fd, AccessLogText(address, port, server->GetMethod(conn_id), server->GetUrlPath(conn_id),
                                            server->GetUrlQuery(conn_id), status, reason));
}

}  // namespace

bool IsHeadRequest(net::HttpServer* server, net::ConnId conn_id) { return server->GetMethod(conn_id) == "HEAD"; }

int BuildResponseHeaders(net::HttpServer* server, net::ConnId conn_id, int status,
                         std::vector<net::HeaderField> headers, const ResponseOptions& options) {
  std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id);
  if (!context) {
    if (options.file >= 0) close(options.file);
    return 0;
  }
  headers.insert(headers.begin(), {net::HeaderField{"Server", kIdentityText}, net::HeaderField{"Date", FormatHttpDate()}});
  if (!options.suppress_connection) {
    headers.push_back(net::HeaderField{"Connection", server->IsKeepAlive(conn_id) ? "Keep-Alive" : "close"});
  }
  if (options.mark_close) context->close_flag = true;
  std::string_view reason = options.reason_given || !options.reason.empty() ? options.reason : std::string_view(ReasonPhrase(status));
  WriteAccessLogLine(server, conn_id, *context, status, reason);
  bool accepted;
  if (options.file >= 0) {
    accepted = server->SendLocalFile(conn_id, status, reason, headers, options.file, options.file_offset,
                                     options.file_length);
  } else {
    accepted = server->SendResponse(conn_id, status, reason, headers, options.body, options.body_length);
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
  BuildResponseHeaders(server, conn_id, status, std::move(headers), options);
  FinishRequest(server, conn_id, close);
}

}  // namespace

void SendStatusPage(int status, net::HttpServer* server, net::ConnId conn_id, bool close) {
  if (std::to_string(status)[0] == '3') {  // redirect class, 304 among them: no body
    BuildResponseHeaders(server, conn_id, status, {});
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
