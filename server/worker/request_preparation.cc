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
#include "server/worker/plugin_boundary.h"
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

namespace {

// Step 1: versions other than 1.0 and 1.1 are refused with 505, which closes the connection.
bool CheckVersion(RequestData& request) {
  const uint16_t version = request.head->version;
  if (version == net::kHttp11 || version == net::kHttp10) return true;
  request.road.refusal = 505;
  request.road.refusal_closes = true;
  return false;
}

// Step 2: the decoded and cleaned path (400 when it decodes to a zero byte), the site (400 without
// one), the physical path with its default document, and the texts of the path buffers the hooks
// and plug-ins see (414 when a text outgrows them).
bool ResolvePaths(RequestData& request) {
  RoadStart& road = request.road;
  WorkerContext& worker = *request.connection->worker;
  const net::Request& head = *request.head;

  const std::optional<std::string> decoded = UrlDecodePath(head.path);
  if (!decoded) {
    road.refusal = 400;
    return false;
  }
  std::string path = platform::SanitizeRequestPath(*decoded);
  std::string uri_path = path;
  if (!head.query.empty()) {
    uri_path += '?';
    uri_path += head.query;
  }
  if (uri_path.size() > kMaxPathText) {
    road.refusal = 414;
    return false;
  }

  road.paths_ready = true;
  char* const root_buffer = request.path_buffers;
  char* const file_buffer = request.path_buffers + kPathBufferSize;
  char* const uri_buffer = request.path_buffers + 2 * kPathBufferSize;
  road.site = ChooseSite(worker.sites, HostNameOf(head.Host()), head.server->GetListenPort());
  if (road.site != nullptr) {
    const VirtualHostConfig& site = *road.site;
    std::string physical_path = ResolveDefaultDocument(worker.file_status, site, site.doc_root + path, road.file_status);
    // doc_root, path and default page together may outgrow the path buffer.
    if (site.doc_root.size() > kMaxPathText || physical_path.size() > kMaxPathText) {
      road.refusal = 414;
      return false;
    }
    CopyIntoBuffer(root_buffer, site.doc_root);
    CopyIntoBuffer(file_buffer, physical_path);
    NotePathBytes(request, std::max(site.doc_root.size(), physical_path.size()) + 1);
  }
  CopyIntoBuffer(uri_buffer, uri_path);
  NotePathBytes(request, uri_path.size() + 1);
  if (road.site == nullptr) {
    road.refusal = 400;
    return false;
  }
  return true;
}

// Step 3: the request hooks, which may rewrite the path or touch the file (dispatch then looks
// afresh), end the request or drop the connection; a hook that throws ends it with 500. False when
// the road ends here.
bool RunRequestHooks(ConnectionContext& context) {
  if (!context.worker->hooks.Has(HOOK_REQUEST)) return true;
  std::unique_lock<platform::SmallRecursiveMutex> guard(context.lock);
  int32_t result = context.worker->hooks.Run(HOOK_REQUEST, &context.request_block, 0, 0);
  guard.unlock();
  if (result == HOOK_RESULT_STOP) {
    FinishRequest(context, false);
    return false;
  }
  if (result == HOOK_RESULT_DISCONNECT) {
    ReleaseConnection(context.server, context.conn_id);
    return false;
  }
  if (result == kHookFailed) {
    FailRequest(context, false);
    return false;
  }
  // A hook that ended the request itself (through the host functions) leaves nothing to dispatch.
  return static_cast<bool>(context.request);
}

}  // namespace

void StartRoad(RequestData& request) {
  const std::string_view method = request.head->method;
  request.road.method_allowed = method == "GET" || method == "HEAD" || method == "POST";
  if (CheckVersion(request)) ResolvePaths(request);
}

bool BodyHasReader(const RequestData& request) {
  const WorkerContext& worker = *request.connection->worker;
  // A request hook may rewrite the path towards a plug-in, or read the body itself.
  if (worker.hooks.Has(HOOK_REQUEST)) return true;
  const RoadStart& road = request.road;
  if (road.refusal != 0 || !road.method_allowed) return false;
  // Dispatch gives a path with a mapped extension to a plug-in.
  return FindHandlerMapping(worker.handler_mappings, request.path_buffers + kPathBufferSize) != nullptr;
}

void PrepareRequest(ConnectionContext& context) {
  if (!context.request) {
    // A hook ended the request before its message was complete, and the rest of its body has been
    // passed over: the request gets nothing more, and the next one may come.
    context.server->ResumeReading(context.conn_id);
    return;
  }
  RequestData& request = *context.request;
  {
    // Plug-in threads of hooks that ran during the body read these under the lock.
    std::lock_guard<platform::SmallRecursiveMutex> guard(context.lock);
    request.message_complete = true;
    // A body without Content-Length (chunked) has ended: its stored size is its size for every reader.
    if (request.body_size < 0) request.body_size = request.body_received;
  }
  const RoadStart& road = request.road;
  // What the first steps found is the request's from here on: its site (RequestData::Site), and the
  // path record the hooks and plug-ins see.
  if (road.paths_ready) AllocatePathBuffers(context);
  if (road.refusal != 0) {
    SendStatusPage(road.refusal, context.server, context.conn_id, road.refusal_closes);
    return;
  }
  const bool hooks_run = context.worker->hooks.Has(HOOK_REQUEST);
  if (!RunRequestHooks(context)) return;
  // Step 4: methods other than GET, HEAD and POST get 501.
  if (!road.method_allowed) {
    SendStatusPage(501, context.server, context.conn_id, false);
    return;
  }
  // Step 5 on: the path's checks, the handler, and the static answer. The status taken at the head
  // still holds unless a hook ran or a body took its time in between.
  const bool status_current = !hooks_run && request.body_received == 0;
  DispatchRequest(request, status_current ? &road.file_status : nullptr);
}

}  // namespace kovra
