#include "server/worker/request_preparation.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/text_rules.h"
#include "platform/url_path.h"
#include "server/files/watched_stat_cache.h"
#include "server/http/request_path.h"
#include "server/http/static_file.h"
#include "server/worker/connection_context.h"
#include "server/worker/dispatch.h"
#include "server/worker/handler_mappings.h"
#include "server/worker/hooks.h"
#include "server/worker/response_head.h"
#include "server/worker/virtual_hosts.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

constexpr size_t kMaxPathText = kPathBufferSize - 1;

PathStatus StatusOf(WatchedStatCache& file_status, const std::string& path) {
  PathStatus status;
  status.error = file_status.Stat(path, &status.info).error_number();
  return status;
}

// The first existing default document of a directory, or the directory itself; status is that of
// the path returned.
std::string ResolveDefaultDocument(WatchedStatCache& file_status, const VirtualHostConfig& site,
                                   std::string physical_path, PathStatus& status) {
  status = StatusOf(file_status, physical_path);
  if (status.error != 0 || !S_ISDIR(status.info.st_mode)) return physical_path;
  const bool ends_with_separator = !physical_path.empty() && physical_path.back() == '/';
  for (const std::string& page : site.default_pages) {
    std::string candidate = ends_with_separator ? physical_path + page : physical_path + "/" + page;
    PathStatus candidate_status = StatusOf(file_status, candidate);
    if (candidate_status.error == 0) {
      status = candidate_status;
      return candidate;
    }
  }
  return physical_path;
}

void CopyIntoBuffer(char* buffer, const std::string& text) {
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
}

// A DNS name ends in an optional dot ("example.com." is "example.com").
std::string_view WithoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// The host name of a Host header (or of the target's authority), without its port.
std::string_view HostNameOf(std::string_view host) {
  if (!host.empty() && host.front() == '[') {  // an IPv6 literal holds colons of its own
    size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(0, end + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

// Host names are compared without regard to case, and with a trailing dot ignored.
const VirtualHostConfig* ChooseSite(const std::vector<VirtualHostConfig>& sites, std::string_view host_name,
                                    uint16_t port) {
  host_name = WithoutTrailingDot(host_name);
  for (const VirtualHostConfig& site : sites) {
    if (site.port != port) continue;
    std::string_view site_host = WithoutTrailingDot(site.host);
    if (site_host.size() == host_name.size() && strncasecmp(site_host.data(), host_name.data(), site_host.size()) == 0) {
      return &site;
    }
  }
  return nullptr;
}

bool RequestBodyHasReader(const ConnectionContext& context, uint16_t port) {
  // A request hook may rewrite the path towards a plug-in, or read the body itself.
  if (context.worker->hooks.Has(HOOK_REQUEST)) return true;
  if (context.worker->handler_mappings.empty() || !context.request) return false;
  const RequestData& request = *context.request;
  if (request.version != 0x0101 && request.version != 0x0001) return false;  // 505
  if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") return false;  // 501
  const VirtualHostConfig* site = ChooseSite(context.worker->sites, HostNameOf(request.host), port);
  if (site == nullptr) return false;  // 400
  const std::optional<std::string> decoded = UrlDecodePath(request.url_path);
  if (!decoded) return false;  // 400
  PathStatus status;
  const std::string path = platform::SanitizeRequestPath(*decoded);
  // Dispatch gives a path with a mapped extension to a plug-in.
  const std::string physical_path = ResolveDefaultDocument(context.worker->file_status, *site, site->doc_root + path, status);
  return FindHandlerMapping(context.worker->handler_mappings, physical_path) != nullptr;
}

namespace {

// What the steps of the road hand on to each other for one request.
struct RoadState {
  net::HttpServer& server;
  net::ConnId conn_id;
  ConnectionContext& context;
  PathStatus file_status;  // of the physical path; valid for dispatch while no hook has run
  bool hooks_run = false;
};

// Step 1: the request is open; versions other than 1.0 and 1.1 get 505; its data are fetched.
bool StartRequest(RoadState& road) {
  ConnectionContext& context = road.context;
  context.request_open = true;
  // A body without Content-Length (chunked) has ended: its stored size is its size for every reader.
  if (context.body_size < 0) context.body_size = context.body_received;
  if (context.request_version != 0x0101 && context.request_version != 0x0001) {
    SendStatusPage(505, &road.server, road.conn_id, true);
    return false;
  }
  if (!context.request) FetchRequestData(context);
  return true;
}

// Step 2: the decoded and cleaned path (400 when it decodes to a zero byte), the site (400 without
// one), the physical path with its default document, and the PathRecord the hooks and plug-ins see
// (414 when a text outgrows it).
bool ResolvePaths(RoadState& road) {
  ConnectionContext& context = road.context;
  const RequestData& request = *context.request;
  const std::string_view host_name = HostNameOf(request.host);
  const uint16_t port = road.server.GetListenPort();

  const std::optional<std::string> decoded = UrlDecodePath(request.url_path);
  if (!decoded) {
    SendStatusPage(400, &road.server, road.conn_id, false);
    return false;
  }
  std::string path = platform::SanitizeRequestPath(*decoded);
  std::string uri_path = path;
  if (!request.url_query.empty()) {
    uri_path += '?';
    uri_path += request.url_query;
  }
  if (uri_path.size() > kMaxPathText) {
    SendStatusPage(414, &road.server, road.conn_id, false);
    return false;
  }

  AllocatePathBuffers(context);
  const VirtualHostConfig* chosen_site = ChooseSite(context.worker->sites, host_name, port);
  if (chosen_site != nullptr) {
    const VirtualHostConfig& site = *chosen_site;
    context.site = chosen_site;
    std::string physical_path = ResolveDefaultDocument(road.context.worker->file_status, site, site.doc_root + path, road.file_status);
    // doc_root, path and default page together may outgrow the path buffer.
    if (site.doc_root.size() > kMaxPathText || physical_path.size() > kMaxPathText) {
      SendStatusPage(414, &road.server, road.conn_id, false);
      return false;
    }
    CopyIntoBuffer(context.path_record.root_path, site.doc_root);
    CopyIntoBuffer(context.path_record.file_path, physical_path);
    NotePathBytes(context, std::max(site.doc_root.size(), physical_path.size()) + 1);
  }
  CopyIntoBuffer(context.path_record.uri_path, uri_path);
  NotePathBytes(context, uri_path.size() + 1);
  if (chosen_site == nullptr) {
    SendStatusPage(400, &road.server, road.conn_id, false);
    return false;
  }
  return true;
}

// Step 3: the request hooks, which may rewrite the path or touch the file (dispatch then looks
// afresh), end the request or drop the connection.
bool RunRequestHooks(RoadState& road) {
  ConnectionContext& context = road.context;
  road.hooks_run = context.worker->hooks.Has(HOOK_REQUEST);
  if (road.hooks_run) {
    std::unique_lock<platform::SmallRecursiveMutex> guard(context.lock);
    int32_t result = context.worker->hooks.Run(HOOK_REQUEST, &context.request_block, 0, 0);
    guard.unlock();
    if (result == HOOK_RESULT_STOP) {
      FinishRequest(context, false);
      return false;
    }
    if (result == HOOK_RESULT_DISCONNECT) {
      ReleaseConnection(&road.server, road.conn_id);
      return false;
    }
  }
  // A hook that ended the request itself (through the host functions) leaves nothing to dispatch.
  return static_cast<bool>(context.request);
}

// Step 4: methods other than GET, HEAD and POST get 501.
bool CheckMethod(RoadState& road) {
  const std::string_view method = road.context.request->method;
  if (method == "GET" || method == "HEAD" || method == "POST") return true;
  SendStatusPage(501, &road.server, road.conn_id, false);
  return false;
}

}  // namespace

void PrepareRequest(net::HttpServer& server, net::ConnId conn_id) {
  std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id);
  if (!context) return;
  RoadState road{server, conn_id, *context, PathStatus{}};
  if (!StartRequest(road) || !ResolvePaths(road) || !RunRequestHooks(road) || !CheckMethod(road)) return;
  // Step 5 on: the path's checks, the handler, and the static answer.
  DispatchRequest(server, conn_id, *context, road.hooks_run ? nullptr : &road.file_status);
}

}  // namespace kovra
