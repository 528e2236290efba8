#include "server/worker/response_head.h"

#include <mutex>
#include <string>
#include <variant>

#include "platform/response_body.h"
#include "server/config/process_globals.h"
#include "server/config/server_settings.h"
#include "server/http/access_log_text.h"
#include "server/http/http_date.h"
#include "server/http/status_page.h"
#include "server/log/error_log.h"
#include "server/worker/connection_context.h"
#include "server/worker/response_head_text.h"
#include "server/worker/virtual_hosts.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

// The access-log line of the answer to head, composed under the context's lock (the request's data
// may be released by another thread otherwise).
void AppendAccessLogLineText(std::string& line, ConnectionContext& context, const net::Request& head, int status,
                             std::string_view reason) {
  std::string address;
  uint16_t port = 0;
  context.server->GetRemoteAddress(context.conn_id, address, port);
  AppendAccessLogText(line, address, port, head.method, head.path, head.query, status, reason);
}

uint64_t BodyLength(const net::MessageBody& body) {
  if (const auto* bytes = std::get_if<std::string>(&body)) return bytes->size();
  if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&body)) return *shared ? (*shared)->size() : 0;
  const int64_t length = std::get<net::FileRange>(body).length;
  return static_cast<uint64_t>(length < 0 ? 0 : length);
}

int AccessLogDescriptor(const ConnectionContext& context) {
  const VirtualHostConfig* site = SiteOf(context);
  if (!context.worker->settings.WriteAccessLog || site == nullptr) return -1;
  return site->access_log.get();
}

}  // namespace

bool IsHeadRequest(const ConnectionContext& context) {
  return context.request && context.request->head->method == "HEAD";
}

bool SendResponse(net::HttpServer* server, net::ConnId conn_id, int status,
                  std::vector<net::HeaderField> headers, ResponseOptions options) {
  std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id);
  if (!context) return false;
  return SendResponse(*context, status, std::move(headers), std::move(options));
}

bool SendResponse(ConnectionContext& context, int status, std::vector<net::HeaderField> headers,
                  ResponseOptions options) {
  net::HttpServer* server = context.server;
  const net::ConnId conn_id = context.conn_id;
  ResponseHeadFrame frame;
  frame.status = status;
  frame.reason = options.reason_given || !options.reason.empty() ? options.reason : std::string_view(ReasonPhrase(status));
  // A copy: the thread's date text may be formatted anew before the head is written.
  char date[40];
  const std::string& current_date = CurrentHttpDate();
  frame.date = std::string_view(date, current_date.copy(date, sizeof date));
  int log_fd = -1;
  // The line's text in storage the thread keeps from answer to answer.
  thread_local std::string log_text;
  log_text.clear();
  {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context.lock);
    if (context.closed) return false;
    if (context.request) context.request->answer_begun = true;
    if (!options.suppress_connection) {
      // An answer for a request that has already ended (a plug-in's late head) ends the connection.
      const bool keep_alive = context.request && context.request->head->keep_alive;
      frame.connection = keep_alive ? "Keep-Alive" : "close";
    }
    if (options.mark_close && context.request) context.request->close_connection = true;
    log_fd = AccessLogDescriptor(context);
    // Only a request with a site logs, so the request is there.
    if (log_fd >= 0) AppendAccessLogLineText(log_text, context, *context.request->head, status, frame.reason);
  }
  // Bytes go out in the head's storage, which is made large enough for them.
  const std::string* bytes = std::get_if<std::string>(&options.body);
  std::string head;
  if (options.without_added_length && bytes && bytes->empty()) {
    // A plug-in's head that must carry no length (a HEAD answer, a body that ends with the
    // connection): none is added, and NUL counts as a line break in its text.
    frame.add_length = false;
    frame.strict_text = true;
    head = WriteResponseHead(frame, headers, options.own_lines);
  } else {
    frame.content_length = BodyLength(options.body);
    head = WriteResponseHead(frame, headers, options.own_lines, bytes ? bytes->size() : 0);
  }
  const bool accepted = server->Send(conn_id, {std::move(head), std::move(options.body)});
  // Only a head the network layer took is logged: a refused one (a file that turned out shorter
  // than announced, a connection gone) never reaches the client.
  if (accepted && log_fd >= 0) AppendStampedLineGathered(log_fd, log_text);
  return accepted;
}

namespace {

void SendPage(int status, net::HttpServer* server, net::ConnId conn_id, std::string page, bool close) {
  std::vector<net::HeaderField> headers{{"Content-Type", "text/html; charset=utf-8"},
                                        {"Content-Length", std::to_string(page.size())}};
  ResponseOptions options;
  if (close) {
    headers.push_back({"Connection", "close"});
    options.suppress_connection = true;
  }
  bool head_only = false;
  if (std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id)) {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    head_only = IsHeadRequest(*context);
  }
  if (!head_only) options.body = std::move(page);
  SendResponse(server, conn_id, status, std::move(headers), std::move(options));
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
  // A request that has ended (a second body hook answering the piece the first one answered) gets
  // no second answer: the client would read it as the answer to its next request.
  if (std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id)) {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    if (!context->request) return;
  } else {
    return;
  }
  if (platform::IsBodilessStatus(status)) {
    // The head alone: a page (or a length of one) would be read as the start of the next answer.
    ResponseOptions options;
    options.without_added_length = true;
    SendResponse(server, conn_id, status, {}, std::move(options));
    FinishRequest(server, conn_id, false);
    return;
  }
  std::string page;
  if (text != nullptr && length > 0) page = BuildPluginStatusPage(status, text, static_cast<uint32_t>(length));
  SendPage(status, server, conn_id, std::move(page), false);
}

}  // namespace kovra
