/*
 * Routes a prepared request to its answer: a mapped plug-in, a directory redirect or listing, a
 * status page, or a static file. DispatchRequest refuses paths that end in a dot or lie outside
 * the site's document root. It then offers the path to the handler mappings before any stat, so a
 * mapped extension is answered even when no such file exists. Otherwise it stats the path through
 * the worker's stat cache, or uses the status taken during preparation. For a regular file it
 * hands SendStaticFile either cached bytes or an opened descriptor, and each other branch ends the
 * request with its own response.
 */
#include "server/worker/dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/text_rules.h"
#include "platform/url_path.h"
#include "server/config/process_globals.h"
#include "server/config/server_settings.h"
#include "server/http/conditional_range.h"
#include "server/http/directory_listing.h"
#include "server/files/watched_stat_cache.h"
#include "server/http/file_content_cache.h"
#include "server/http/gzip_cache.h"
#include "server/http/http_date.h"
#include "server/http/static_file.h"
#include "server/log/error_log.h"
#include "server/worker/connection_context.h"
#include "server/worker/file_transfer.h"
#include "server/worker/handler_mappings.h"
#include "server/worker/plugin_loader.h"
#include "server/worker/response_head.h"
#include "server/worker/virtual_hosts.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

// The plug-in of a mapped extension answers the request; true when a mapping took the request.
bool DispatchToHandler(RequestData& request, const std::string& file_path) {
  ConnectionContext& context = *request.connection;
  net::HttpServer& server = *context.server;
  const net::ConnId conn_id = context.conn_id;
  const HandlerMapping* mapping = FindHandlerMapping(context.worker->handler_mappings, file_path);
  if (mapping == nullptr) return false;
  const PluginList::Entry* plugin = context.worker->plugins.Find(mapping->handler);
  // Returning true even on failure keeps a mapped file from falling through to the static road,
  // which would send its bytes.
  if (plugin == nullptr || plugin->request_procedure == nullptr) {
    WriteErrorLog("[Worker] Error: No available handler for \"" + mapping->extension + "\"");
    SendStatusPage(500, &server, conn_id, false);
    return true;
  }
  // Only a run_level of exactly "EXEC" lets the plug-in run, and any other value is answered with
  // 403.
  if (context.request->Site()->run_level != "EXEC") {
    SendStatusPage(403, &server, conn_id, false);
    return true;
  }
  RunPluginProc(*plugin, context);
  return true;
}

void RedirectDirectory(RequestData& request, const VirtualHostConfig& site, const std::string& url_path) {
  ConnectionContext& context = *request.connection;
  net::HttpServer& server = *context.server;
  const net::ConnId conn_id = context.conn_id;
  // The Location is built from the Host header as sent, so only a plain host[:digits] is trusted.
  const std::string host(request.head->Host());
  // Only the first colon counts, so any later colon lands in the port part and fails the digit
  // test.
  size_t colon = host.find(':');
  // For example, "site:8080" passes, "site:80x" fails at 'x', and ":80" fails because the colon
  // comes first.
  bool host_ok = !host.empty() && colon != 0;
  for (size_t i = 0; host_ok && i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (colon != std::string::npos && i > colon) {
      host_ok = c >= '0' && c <= '9';
    } else if (i != colon) {
      host_ok = c > ' ' && c < 0x7f && c != '/' && c != '\\' && c != '@' && c != '?' && c != '#';
    }
  }
  if (!host_ok) {
    SendStatusPage(400, &server, conn_id, false);
    return;
  }
  std::string location = (site.use_ssl ? "https://" : "http://") + host + url_path + "/";
  SendResponse(context, 301, {{"Location", std::move(location)}});
  FinishRequest(context, false);
}

void SendDirectoryListing(RequestData& request) {
  ConnectionContext& context = *request.connection;
  std::optional<std::string> page =
      BuildDirectoryListingPage(context.path_record.file_path, context.path_record.uri_path);
  if (!page) {
    SendStatusPage(403, context.server, context.conn_id, false);
    return;
  }
  std::string body = std::move(*page);
  std::vector<net::HeaderField> headers{{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", ""}};
  const std::string* accept_encoding = request.head->Find(net::KnownHeader::kAcceptEncoding);
  if (context.worker->serving.EnableGZIP && accept_encoding != nullptr && AcceptsGzip(*accept_encoding)) {
    // If compression fails, the plain page goes out without the encoding headers.
    if (std::optional<std::string> compressed = GzipBytes(body)) {
      body = std::move(*compressed);
      headers.push_back({"Content-Encoding", "gzip"});
      headers.push_back({"Vary", "Accept-Encoding"});
    }
  }
  headers[1].value = std::to_string(body.size());
  ResponseOptions options;
  // A HEAD request still gets the Content-Length of the body it would have received.
  if (!IsHeadRequest(context)) options.body = std::move(body);
  SendResponse(context, 200, std::move(headers), std::move(options));
  FinishRequest(context, false);
}

}  // namespace

void DispatchRequest(RequestData& request, const PathStatus* prepared) {
  ConnectionContext& context = *request.connection;
  net::HttpServer& server = *context.server;
  const net::ConnId conn_id = context.conn_id;
  const std::string file_path = context.path_record.file_path;  // read afresh: hooks may rewrite it
  if (!file_path.empty() && file_path.back() == '.') {
    SendStatusPage(403, &server, conn_id, false);
    return;
  }
  const VirtualHostConfig& site = *request.Site();
  // Checked after the request hooks, and before plug-ins see the path as their script.
  if (!platform::IsInsideDocumentRoot(site.doc_root, file_path)) {
    SendStatusPage(403, &server, conn_id, false);
    return;
  }
  if (DispatchToHandler(request, file_path)) return;

  struct stat info;
  int stat_error = 0;
  // The prepared status is used as it stands, including its error number.
  if (prepared != nullptr) {
    info = prepared->info;
    stat_error = prepared->error;
  } else {
    stat_error = context.worker->file_status.Stat(file_path, &info).error_number();
  }
  if (stat_error != 0) {
    // ENOENT and ENOTDIR mean the path is absent and give 404, while any other error, such as
    // EACCES, gives 403.
    SendStatusPage(stat_error == ENOENT || stat_error == ENOTDIR ? 404 : 403, &server, conn_id, false);
    return;
  }
  const std::string url_path = request.head->path;
  if (S_ISDIR(info.st_mode)) {
    // An empty path is redirected too, ending up as a single "/".
    if (url_path.empty() || url_path.back() != '/') {
      RedirectDirectory(request, site, url_path);
    } else if (context.worker->serving.DirectoryListing) {
      SendDirectoryListing(request);
    } else {
      SendStatusPage(403, &server, conn_id, false);
    }
    return;
  }
  // A small whole file whose bytes are in memory and unchanged on disk needs no descriptor.
  const bool whole_file = request.head->Find(net::KnownHeader::kRange) == nullptr;
  // Any Range header bypasses the content cache, so ranges are always served from a descriptor.
  const bool small_file = whole_file && S_ISREG(info.st_mode) && info.st_size <= kCachedFileLimit;
  if (small_file) {
    if (std::shared_ptr<const CachedFile> content = context.worker->file_cache.Find(file_path, info)) {
      SendStaticFile(request, file_path, StaticSource{{}, std::move(content)}, info);
      return;
    }
  }
  // Only regular files; O_NONBLOCK so that a FIFO can never block the thread in open.
  platform::UniqueFd file(S_ISREG(info.st_mode) ? open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
  // The fstat checks the object that was actually opened, because the path may have changed since
  // the stat, and it refreshes info so that the size and validators match the bytes that are sent.
  if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    SendStatusPage(403, &server, conn_id, false);
    return;
  }
  StaticSource source{std::move(file), nullptr};
  if (small_file) {
    // small_file was decided from the earlier stat, but Load reads through the open descriptor
    // with the refreshed info.
    source.content = context.worker->file_cache.Load(file_path, source.file.get(), info);
    // Once the bytes are in memory the descriptor is closed, and if Load fails the file is sent
    // from disk instead.
    if (source.content) source.file.reset();
  }
  SendStaticFile(request, file_path, std::move(source), info);
}

}  // namespace kovra
