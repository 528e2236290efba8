#include "server/worker/connection_context.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_contents.h"
#include "platform/spare_stock.h"
#include "server/config/process_globals.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/log/log_throttle.h"
#include "server/worker/hooks.h"
#include "server/worker/host_functions.h"
#include "server/worker/plugin_boundary.h"
#include "server/worker/request_preparation.h"
#include "server/worker/response_head.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

void CloseBodyFile(const ConnectionContext& context, RequestData& request) {
  if (!request.body_file.valid()) return;
  request.body_file.reset();
  unlink(UploadFilePath(context).c_str());
}

enum class BodyFileStep { kCreate, kWrite };

// A full or missing UploadTemp fails every request with a body alike: one line per interval says so.
// Each cause (the step and the system's reason) has an interval of its own, so that the lines of one
// never hide another: a folder that cannot take a new file and a disk that fills up both show.
LogThrottle& BodyStorageFailureLog(BodyFileStep step, int error) {
  static auto* throttles = new LogThrottlesByCause(2);  // never freed: requests may run at exit
  return throttles->For(step == BodyFileStep::kCreate ? 0 : 1, error);
}

// A body that cannot be stored whole (a full disk) must never reach a plug-in as if it were whole:
// the request fails, the partial file goes, and the log says why.
net::EventResult FailBodyStorage(ConnectionContext& context, std::unique_lock<platform::SmallRecursiveMutex>& guard,
                                 BodyFileStep step, int error) {
  const std::string path = UploadFilePath(context);
  CloseBodyFile(context, *context.request);
  guard.unlock();
  BodyStorageFailureLog(step, error).WriteErrorLog("[Worker] Error: request body file " + path + " could not be " +
                                                   (step == BodyFileStep::kCreate ? "created" : "written") + ": " +
                                                   std::strerror(error));
  SendStatusPage(error == ENOSPC || error == EDQUOT ? 507 : 500, context.server, context.conn_id, true);
  return net::EventResult::kError;
}

void ReleaseTransfer(ConnectionContext& context) {
  context.transfer.reset();
}

constexpr size_t kSpareRequestDataPerThread = 16;

thread_local platform::ReturningSpareStock<RequestData> spare_request_data(kSpareRequestDataPerThread);

// Takes the request off the connection whole, its stored body removed; the path record no longer
// points into its buffers. Under the lock.
RequestDataPtr TakeRequestData(ConnectionContext& context) {
  RequestDataPtr request = std::move(context.request);
  if (request) CloseBodyFile(context, *request);
  context.path_record = PathRecord{};
  return request;
}

}  // namespace

void EndPluginCall(ConnectionContext& context) {
  bool resume = false;
  {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context.lock);
    context.plugin_running = false;
    resume = context.resume_after_plugin && !context.closed;
    context.resume_after_plugin = false;
  }
  if (resume) context.server->ResumeReading(context.conn_id);
}

std::string UploadFilePath(const ConnectionContext& context) {
  return context.worker->serving.upload_prefix + std::to_string(getpid()) + "_" + std::to_string(context.upload_file_number) +
         ".tmp";
}

std::shared_ptr<ConnectionContext> GetContext(net::HttpServer* server, net::ConnId conn_id) {
  if (server == nullptr) return nullptr;
  return std::static_pointer_cast<ConnectionContext>(server->GetConnectionExtra(conn_id));
}

std::shared_ptr<ConnectionContext> GetContext(uintptr_t server, uintptr_t conn_id) {
  return GetContext(reinterpret_cast<net::HttpServer*>(server), static_cast<net::ConnId>(conn_id));
}

void RequestDataRecycler::operator()(RequestData* data) const {
  spare_request_data.Give(data);
}

RequestDataPtr NewRequestData() {
  RequestData* data = spare_request_data.Take();
  if (data == nullptr) {
    data = new RequestData;
    data->spare_home = spare_request_data.home();
    return RequestDataPtr(data);
  }
  data->connection = nullptr;
  data->head.reset();
  data->road = RoadStart{};
  data->message_complete = false;
  data->close_connection = false;
  data->drop_body_writes = false;
  data->store_body = BodyStore::kUndecided;
  data->body_file.reset();
  data->body_size = 0;
  data->body_received = 0;
  data->body_read_position = 0;
  data->answer_begun = false;
  // A plug-in never sees an earlier request's path bytes.
  for (size_t buffer = 0; buffer < 3; ++buffer) {
    std::memset(data->path_buffers + buffer * kPathBufferSize, 0, data->path_bytes_used);
  }
  data->path_bytes_used = 0;
  return RequestDataPtr(data);
}

const VirtualHostConfig* SiteOf(const ConnectionContext& context) {
  return context.request ? context.request->Site() : nullptr;
}

platform::UniqueFd CreateFreshUploadFile(const std::string& path) {
  unlink(path.c_str());
  return platform::UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

void AllocatePathBuffers(ConnectionContext& context) {
  char* base = context.request->path_buffers;
  context.path_record.root_path = base;
  context.path_record.file_path = base + kPathBufferSize;
  context.path_record.uri_path = base + 2 * kPathBufferSize;
  // The buffers reach plug-ins and hooks through the PathRecord, and they may write anywhere in them.
  if (context.worker->plugins.AnyLoaded()) context.request->path_bytes_used = kPathBufferSize;
}

void NotePathBytes(RequestData& request, size_t length) {
  size_t& used = request.path_bytes_used;
  used = std::max(used, std::min(length, kPathBufferSize));
}

void ReleaseConnection(net::HttpServer* server, net::ConnId conn_id) {
  if (server != nullptr) server->Release(conn_id);
}

void FinishRequest(net::HttpServer* server, net::ConnId conn_id, bool close) {
  std::shared_ptr<ConnectionContext> context = GetContext(server, conn_id);
  if (context) FinishRequest(*context, close);
}

void FinishRequest(ConnectionContext& context_ref, bool close) {
  ConnectionContext* context = &context_ref;
  net::HttpServer* server = context->server;
  const net::ConnId conn_id = context->conn_id;
  bool resume = false;
  RequestDataPtr ended;  // released after the lock, wherever the request ends
  {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    if (context->closed) return;
    // A plug-in's answer still going out from its file ends when the file is sent: the next
    // request's answer queues behind it.
    if (DeferFinishWhileAnswerSends(*context, close)) return;
    if (context->worker->hooks.Has(HOOK_FINISH)) {
      int32_t result = context->worker->hooks.Run(HOOK_FINISH, &context->request_block, 0, 0);
      if (result == HOOK_RESULT_STOP) return;
      // The answer is out: a hook that threw can only end the connection.
      if (result == HOOK_RESULT_DISCONNECT || result == kHookFailed) {
        ReleaseConnection(server, conn_id);
        return;
      }
    }
    ended = TakeRequestData(*context);
    if (context->transfer && context->transfer->payload != 0) {
      // A send hook ended the request while a window is still being sent from the transfer's
      // descriptor: it stays open until the close event (a reused number would send another file's
      // bytes), and a connection whose body was cut short carries no further request.
      close = true;
    } else {
      ReleaseTransfer(*context);
    }
    // A request ended twice (its data already gone) lets no next request in the second time.
    resume = ended && ended->message_complete;
    // While the plug-in procedure that answered is still running, the next request waits for it
    // to return: an end it repeats can then never reach the next request.
    if (resume && context->plugin_running) {
      context->resume_after_plugin = true;
      resume = false;
    }
  }
  // A request ended twice (its data already gone) changes the connection only when told to close.
  if (close || (ended && !ended->head->keep_alive)) {
    ReleaseConnection(server, conn_id);
  } else if (resume) {
    server->ResumeReading(conn_id);
  }
}
net::EventResult OnAcceptHandler(WorkerContext& worker, net::HttpServer& server, net::ConnId conn_id) {
  std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id);
  if (!context) return net::EventResult::kError;  // a server set up without kConnectionContextType
  context->worker = &worker;
  context->server = &server;
  context->conn_id = conn_id;
  context->request_block.server = reinterpret_cast<uintptr_t>(&server);
  context->request_block.conn_id = static_cast<uintptr_t>(conn_id);
  context->request_block.get_server_variable = HostGetServerVariable;
  context->request_block.read_client = HostReadClient;
  context->request_block.write_client = HostWriteClient;
  context->request_block.server_support = HostSupportFunction;
  context->upload_file_number = worker.upload_file_number.fetch_add(1, std::memory_order_relaxed);
  PluginRequestBlock* block = &context->request_block;
  if (worker.hooks.Has(HOOK_ACCEPT)) {
    int32_t result = worker.hooks.Run(HOOK_ACCEPT, block, 0, 0);
    // A hook that threw refuses the connection: nothing was read that an answer could go to.
    if (result == HOOK_RESULT_STOP || result == kHookFailed) {
      ReleaseConnection(&server, conn_id);
      return net::EventResult::kError;
    }
    if (result == HOOK_RESULT_DISCONNECT) ReleaseConnection(&server, conn_id);
  }
  return net::EventResult::kOk;
}

net::EventResult OnHeadersCompleteHandler(net::HttpServer& server, net::ConnId conn_id,
                                          const std::shared_ptr<const net::Request>& head) {
  std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id);
  if (!context) return net::EventResult::kError;
  RequestDataPtr request = NewRequestData();
  request->connection = context.get();
  request->head = head;
  request->body_size = head->content_length;
  {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    context->request = std::move(request);
  }
  context->body_passed_over = 0;
  const int64_t limit = static_cast<int64_t>(context->worker->settings.LimitBodySize) * 1024;
  if (head->content_length > limit) {
    SendStatusPage(413, &server, conn_id, true);
    return net::EventResult::kError;
  }
  StartRoad(*context->request);
  return net::EventResult::kOk;
}

net::EventResult OnBodyHandler(net::HttpServer& server, net::ConnId conn_id, const char* data, size_t length) {
  std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id);
  if (!context) return net::EventResult::kError;
  std::unique_lock<platform::SmallRecursiveMutex> guard(context->lock);
  if (context->closed) return net::EventResult::kError;
  if (context->worker->hooks.Has(HOOK_BODY)) {
    int32_t result = context->worker->hooks.Run(HOOK_BODY, &context->request_block, reinterpret_cast<uintptr_t>(data), length);
    if (result == kHookFailed) {
      guard.unlock();
      FailRequest(*context, true);  // the rest of the body is not read
      return net::EventResult::kError;
    }
    if (result == HOOK_RESULT_STOP || result == HOOK_RESULT_DISCONNECT) {
      guard.unlock();
      ReleaseConnection(&server, conn_id);
      return net::EventResult::kError;
    }
  }
  // Bodies without Content-Length (chunked) count against the limit as they stream in.
  RequestData* request = context->request.get();
  int64_t& received = request != nullptr ? request->body_received : context->body_passed_over;
  received += static_cast<int64_t>(length);
  if (received > static_cast<int64_t>(context->worker->settings.LimitBodySize) * 1024) {
    guard.unlock();
    // A request that has already ended (a hook answered it) gets no second answer: the rest of its
    // body is passed over only up to the limit, and beyond it the connection closes.
    if (request == nullptr) {
      ReleaseConnection(&server, conn_id);
    } else {
      SendStatusPage(413, &server, conn_id, true);
    }
    return net::EventResult::kError;
  }
  // A body that nothing will read (a POST to a static file, say) passes without touching the disk;
  // so does the rest of the body of a request that has already ended.
  if (request == nullptr) return net::EventResult::kOk;
  if (request->store_body == BodyStore::kUndecided) {
    request->store_body = BodyHasReader(*request) ? BodyStore::kStore : BodyStore::kSkip;
  }
  if (request->store_body == BodyStore::kSkip) return net::EventResult::kOk;
  if (!request->body_file.valid()) {
    request->body_file = CreateFreshUploadFile(UploadFilePath(*context));  // fresh for each request
    if (!request->body_file.valid()) return FailBodyStorage(*context, guard, BodyFileStep::kCreate, errno);
  }
  if (const platform::Status written = platform::WriteAll(request->body_file.get(), std::string_view(data, length));
      !written.ok()) {
    return FailBodyStorage(*context, guard, BodyFileStep::kWrite, written.error_number());
  }
  return net::EventResult::kOk;
}

net::EventResult OnCloseHandler(net::HttpServer& server, net::ConnId conn_id) {
  std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id);
  if (!context) return net::EventResult::kOk;
  server.DetachConnectionExtra(conn_id);
  std::vector<WriteNotice> waiting;
  {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    if (context->worker->hooks.Has(HOOK_CLOSE)) context->worker->hooks.Run(HOOK_CLOSE, &context->request_block, 0, 0, true);
    RequestDataPtr ended = TakeRequestData(*context);
    ReleaseTransfer(*context);
    context->answer_file.reset();
    context->closed = true;
    waiting = TakeWaitingWriters(*context);
  }
  ResumeWriters(waiting);  // their writes now answer that the connection has gone
  return net::EventResult::kOk;
}

void SweepUploadFolder() {
  const std::string folder = g_process.executable_directory + "/UploadTemp";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "Kovra_", 6) == 0) unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

}  // namespace kovra
