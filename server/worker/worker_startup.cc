#include "server/worker/worker_startup.h"

#include <http_parser.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/account_access.h"
#include "platform/exit_codes.h"
#include "platform/process_account.h"
#include "platform/program_launcher.h"
#include "platform/unique_fd.h"
#include "server/config/process_globals.h"
#include "server/config/mime_map.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/worker/certificates.h"
#include "server/worker/connection_context.h"
#include "server/worker/file_transfer.h"
#include "server/worker/host_functions.h"
#include "server/worker/handler_mappings.h"
#include "server/worker/plugin_boundary.h"
#include "server/worker/plugin_loader.h"
#include "server/worker/request_preparation.h"
#include "server/worker/response_head.h"
#include "server/worker/run_time_folders.h"
#include "server/worker/virtual_hosts.h"
#include "server/worker/worker_account.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

// What an event does when the worker's own work on it threw (a failed allocation, say): the
// request it served fails (FailRequest), or the connection ends when the event belongs to no request.
enum class OnFailure { kFailRequest, kRelease, kNothing };

template <typename Handler>
net::EventResult Guarded(std::string_view event, net::HttpServer& server, net::ConnId conn_id, OnFailure on_failure,
                         Handler handler) noexcept {
  try {
    return handler();
  } catch (...) {
    LogCaughtException(event);
  }
  try {
    if (on_failure == OnFailure::kNothing) return net::EventResult::kOk;
    std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id);
    if (context && on_failure == OnFailure::kFailRequest) {
      FailRequest(*context, true);
    } else {
      ReleaseConnection(&server, conn_id);
    }
  } catch (...) {
    // The connection's idle timeout ends it.
  }
  return net::EventResult::kError;
}

// The event handlers of every listening server.
class WorkerEvents final : public net::HttpServerListener {
 public:
  explicit WorkerEvents(WorkerContext& worker) : worker_(worker) {}

  net::EventResult OnAccept(net::HttpServer& server, net::ConnId conn_id) override {
    return Guarded("the accept event", server, conn_id, OnFailure::kRelease,
                   [&] { return OnAcceptHandler(worker_, server, conn_id); });
  }
  net::EventResult OnHeadersComplete(net::HttpServer& server, net::ConnId conn_id,
                                     const std::shared_ptr<const net::Request>& head) override {
    return Guarded("the headers-complete event", server, conn_id, OnFailure::kFailRequest,
                   [&] { return OnHeadersCompleteHandler(server, conn_id, head); });
  }
  net::EventResult OnBody(net::HttpServer& server, net::ConnId conn_id, const char* data, size_t length) override {
    return Guarded("the body event", server, conn_id, OnFailure::kFailRequest,
                   [&] { return OnBodyHandler(server, conn_id, data, length); });
  }
  net::EventResult OnMessageComplete(net::HttpServer& server, net::ConnId conn_id) override {
    return Guarded("the message-complete event", server, conn_id, OnFailure::kFailRequest, [&] {
      if (std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id)) PrepareRequest(*context);
      return net::EventResult::kOk;
    });
  }
  net::EventResult OnParseError(net::HttpServer& server, net::ConnId conn_id, int error_code,
                                const char*) override {
    // Malformed input still gets a clear answer before the connection closes.
    // The parser knows a fixed set of methods: any other one is a method we do not implement; so is
    // a transfer coding other than chunked.
    int status = error_code == HPE_HEADER_OVERFLOW               ? 431
                 : error_code == HPE_INVALID_METHOD              ? 501
                 : error_code == HPE_INVALID_TRANSFER_ENCODING   ? 501
                 : error_code == HPE_INVALID_PATH                ? 414  // a target longer than the layer takes
                 : error_code == HPE_UNKNOWN                     ? 500  // the layer itself failed
                                                                 : 400;
    return Guarded("the parse-error event", server, conn_id, OnFailure::kRelease, [&] {
      SendStatusPage(status, &server, conn_id, true);
      return net::EventResult::kError;
    });
  }
  net::EventResult OnSend(net::HttpServer& server, net::ConnId conn_id, const char* data, size_t length) override {
    return Guarded("the send event", server, conn_id, OnFailure::kRelease,
                   [&] { return OnSendHandler(server, conn_id, data, length); });
  }
  net::EventResult OnClose(net::HttpServer& server, net::ConnId conn_id, int) override {
    return Guarded("the close event", server, conn_id, OnFailure::kNothing,
                   [&] { return OnCloseHandler(server, conn_id); });
  }

 private:
  WorkerContext& worker_;
};

// Descriptors kept for the worker's own files, logs, plug-ins and programs.
constexpr rlim_t kReservedDescriptors = 1024;

// Room for MaxConn connections on every server, each with a file being sent. When the hard limit
// is lower, the log tells how many connections the worker can really hold.
void RaiseDescriptorLimit(const std::vector<ServerEntry>& server_entries, int32_t max_connections) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t servers = server_entries.empty() ? 1 : server_entries.size();
  const rlim_t wanted =
      static_cast<rlim_t>(max_connections > 0 ? max_connections : 0) * servers * 2 +
      kReservedDescriptors;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted < limit.rlim_max ? wanted : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max >= wanted) return;
  const rlim_t ceiling =
      limit.rlim_max > kReservedDescriptors ? (limit.rlim_max - kReservedDescriptors) / 2 / servers : 0;
  WriteErrorLog("[Worker] MaxConn " + std::to_string(max_connections) + " needs " + std::to_string(wanted) +
                " file descriptors, but their hard limit is " + std::to_string(limit.rlim_max) + ": about " +
                std::to_string(ceiling) + " connections per server can be served.");
}

// One I/O thread per CPU this process may run on: under a CPU set (taskset, cgroup cpuset) more
// threads than CPUs only take turns on the same cores.
unsigned UsableCpuCount() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;  // 0: the network layer's default
  return static_cast<unsigned>(CPU_COUNT(&cpus));
}

// A worker started as root serves as an account of its own once nothing it does needs root any more:
// its ports are bound, its settings, site files, certificates and plug-ins read, its access logs open.
// A file only root may read is then not served, a fault in the worker hands no one root, and no
// program it starts (they run as www-data) can signal it or touch its folders; the core stays root to
// supervise. Without such an account the worker goes on as root, and says so.
void MoveToServiceAccount(const std::optional<platform::Account>& account) {
  if (geteuid() != 0) return;
  if (!account) {
    WriteErrorLog(std::string("[Worker] No account ") + platform::kServiceAccountNamesText +
                  " exists: the worker keeps running as root and serves every file root may read.");
    return;
  }
  GiveRunTimeFolders(*account);
  if (const platform::Status moved = platform::SwitchProcessAccount(*account); !moved.ok()) {
    WriteErrorLog("[Worker] Unable to run as " + account->name + " (" + moved.ToString() + ")" +
                  (geteuid() == 0 ? ": the worker keeps running as root." : "."));
  }
}

// A worker started as root keeps a root launcher for its plug-ins' programs (see
// platform/program_launcher.h), started before the plug-ins, whose start-up may already start
// programs. It is what lets the worker serve under an account of its own while its programs run as
// the programs' account.
enum class Launcher { kNotNeeded, kRuns, kFailed };

Launcher StartProgramLauncher() {
  if (geteuid() != 0) return Launcher::kNotNeeded;
  const std::optional<platform::Account> programs = platform::FindServiceAccount();
  if (!programs) return Launcher::kNotNeeded;  // the programs run as the worker's account
  const platform::Status started = platform::StartProgramLauncher();
  if (started.ok()) return Launcher::kRuns;
  WriteErrorLog("[Worker] Unable to start the program launcher (" + started.ToString() + "): the worker serves as " +
                programs->name + ", as its programs do, and starts them itself.");
  return Launcher::kFailed;
}

// The account the worker serves as once started, chosen (and made) while it is still root: its own,
// unless the launcher that would start its programs as theirs failed; then the programs' account,
// so that the worker can still start them. A worker that is not root keeps its own.
std::optional<platform::Account> ChooseServingAccount(Launcher launcher) {
  if (geteuid() != 0) return platform::CurrentAccount();
  return launcher == Launcher::kFailed ? platform::FindServiceAccount() : FindOrMakeWorkerAccount();
}

[[noreturn]] void EndWorker(const std::string& message) {
  WriteErrorLog(message);
  platform::ExitProcess(platform::kExitNoServer);
}

constexpr const char kListeningAddress[] = "0.0.0.0";

// The start line of a server that cannot start, with what the operator needs beside the reason:
// where it was to listen and which site files asked for it. A port taken by an earlier server of this
// worker is named as such, since it is then the sites' settings that clash (a port serves either
// HTTP or HTTPS), not another program.
[[noreturn]] void EndWorkerWithServer(const std::vector<ServerEntry>& servers, size_t position,
                                      const platform::Status& reason) {
  const ServerEntry& entry = servers[position];
  std::string line = "[Worker] Error(10007) - Unable to start server #" + std::to_string(position + 1) + " : " +
                     reason.ToString() + " (" + kListeningAddress + ":" + std::to_string(entry.port) + " for " +
                     (entry.ssl ? "HTTPS" : "HTTP") + ", asked for by " + entry.site_file;
  if (entry.site_count > 1) {
    line += " and " + std::to_string(entry.site_count - 1) + (entry.site_count == 2 ? " other site" : " other sites");
  }
  for (size_t i = 0; i < position && reason.error_number() == EADDRINUSE; ++i) {
    if (servers[i].port != entry.port) continue;
    line += "; server #" + std::to_string(i + 1) + " listens there for " + (servers[i].ssl ? "HTTPS" : "HTTP") +
            ", asked for by " + servers[i].site_file;
    break;
  }
  EndWorker(line + ")");
}

}  // namespace

void RunWorker(WorkerContext& worker) {
  for (const std::string& problem : worker.settings.problems) WriteErrorLog(problem);
  WriteErrorLog("[Worker] Loading MIME Types...");
  worker.mime_types = LoadMimeTypes();
  // Known before the sites, whose folders it must reach.
  worker.serving_account = ChooseServingAccount(StartProgramLauncher());
  WriteErrorLog("[Worker] Loading Virtual Hosts...");
  LoadVirtualHosts(worker);
  WriteErrorLog("[Worker] Loading Handlers...");
  worker.handler_mappings = LoadHandlerMappings(SettingsFile(worker.settings));
  WriteErrorLog("[Worker] Loading SSL...");
  // A set of TLS contexts per I/O thread (see certificates.h).
  const platform::Status certificates_loaded =
      worker.tls.LoadCertificates(SettingsFile(worker.settings), std::max(1u, UsableCpuCount()));
  // Sites whose certificate cannot be used are left out here, so only the servers still needed exist.
  worker.tls.LinkVhostCertificates(SettingsFile(worker.settings), worker.sites);
  ReleaseSettingsFile(worker.settings);
  worker.servers = ListServerEntries(worker.sites);
  if (worker.servers.empty()) EndWorker("[Worker] No configured server. Shutting down...\r\n");
  if (!certificates_loaded.ok()) {
    WriteErrorLog("[Worker] SSL configuration failed. Shutting down...\r\n");
    platform::ExitProcess(platform::kExitTlsSetupFailed);
  }

  WriteErrorLog("[Worker] Loading Server...");
  RaiseDescriptorLimit(worker.servers, worker.settings.MaxConn);
  // Access-log lines of a round of requests leave an I/O thread in one write per log.
  net::SetIoThreadHooks({&GatherStampedLinesOnThisThread, &WriteGatheredLines});
  net::StartIoThreads(UsableCpuCount());
  worker.events = std::make_unique<WorkerEvents>(worker);  // before the first server starts them with its default count
  for (size_t i = 0; i < worker.servers.size(); ++i) {
    ServerEntry& entry = worker.servers[i];
    net::HttpServerOptions options;
    options.max_connections = worker.settings.MaxConn > 0 ? static_cast<uint32_t>(worker.settings.MaxConn) : 0;
    options.accept_on_start = false;
    options.connection_object = kConnectionContextType;
    if (entry.ssl) options.tls_contexts = worker.tls.DefaultTlsContexts();
    // No certificate was set up: an HTTPS server must not start as a plain one.
    if (entry.ssl && options.tls_contexts.empty()) {
      EndWorkerWithServer(worker.servers, i, platform::Status::Failed(0, "SSL environment not ready"));
    }
    entry.server = std::make_unique<net::HttpServer>(*worker.events, options);
    if (const platform::Status started = entry.server->Start(kListeningAddress, entry.port); !started.ok()) {
      EndWorkerWithServer(worker.servers, i, started);
    }
  }
  WriteErrorLog("[Worker] Loading Plugins...");
  BindHostFunctions(worker);
  worker.plugins.LoadAll(worker.settings.LoadedPlugins);
  MoveToServiceAccount(worker.serving_account);
  // UploadTemp is the worker's account's: what is left in it is removed under that account.
  SweepUploadFolder();
  // The listening sockets exist since their servers started; connections are taken from them only
  // now, so no request meets a plug-in that is still loading.
  for (ServerEntry& entry : worker.servers) entry.server->StartAccepting();
  WriteErrorLog("[Worker] Initialization Sequence Completed.");
}

}  // namespace kovra
