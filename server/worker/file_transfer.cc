#include "server/worker/file_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "server/config/process_globals.h"
#include "server/config/server_settings.h"
#include "server/http/conditional_range.h"
#include "server/http/file_content_cache.h"
#include "server/http/gzip_cache.h"
#include "server/http/http_date.h"
#include "server/http/static_file.h"
#include "server/log/error_log.h"
#include "server/log/log_throttle.h"
#include "server/net/header_text.h"
#include "server/worker/connection_context.h"
#include "server/worker/hooks.h"
#include "server/worker/response_head.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

void SendRange(net::HttpServer& server, net::ConnId conn_id, std::vector<net::HeaderField> headers, int file,
               int64_t size, const RangeResult& range) {
  headers.push_back({"Accept-Ranges", "bytes"});
  if (range.kind == RangeKind::kUnsatisfiable) {
    close(file);
    std::vector<net::HeaderField> refusal{{"Content-Range", ContentRangeText(range, size)}};
    SendResponse(&server, conn_id, 416, std::move(refusal));
    FinishRequest(&server, conn_id, false);
    return;
  }
  headers.push_back({"Content-Range", ContentRangeText(range, size)});
  headers.push_back({"Content-Length", std::to_string(range.last - range.first + 1)});
  if (!SendResponse(&server, conn_id, 206, std::move(headers)) || IsHeadRequest(&server, conn_id)) {
    close(file);
    FinishRequest(&server, conn_id, false);
    return;
  }
  StartTransfer(server, conn_id, file, range.first, range.last);
}

// A full or missing WebCache fails every gzip request alike: one line per interval says so.
LogThrottle& GzipCacheFailureLog() {
  static auto* throttle = new LogThrottle;
  return *throttle;
}

// The gzip copy of a source held in memory: from the content cache while the copy's file is
// unchanged, else obtained (checked or rebuilt) as for a source on disk and offered to the cache.
GzipCopy ObtainGzipCopyOfContent(const std::string& cache_path, const std::string& source,
                                 std::shared_ptr<const CachedFile>& copy_content) {
  struct stat copy_info;
  if (stat(cache_path.c_str(), &copy_info) == 0) {
    copy_content = StaticFileCache().Find(cache_path, copy_info);
    if (copy_content && IsMatchingCopy(copy_content->bytes, static_cast<int64_t>(source.size()))) {
      GzipCopy copy;
      copy.status = GzipCopyStatus::kReady;
      copy.size = static_cast<int64_t>(copy_content->bytes.size());
      return copy;
    }
    copy_content.reset();
  }
  GzipCopy copy = ObtainGzipCopy(cache_path, source);
  if (copy.status == GzipCopyStatus::kReady && fstat(copy.file.GetHandle(), &copy_info) == 0) {
    copy_content = StaticFileCache().Load(cache_path, copy.file.GetHandle(), copy_info);
    if (copy_content && static_cast<int64_t>(copy_content->bytes.size()) != copy.size) copy_content.reset();
  }
  return copy;
}

}  // namespace

namespace {

// The static answer as its steps form it. last_modified and etag point into source_content or into
// the formed texts, which live as long as the answer.
struct StaticAnswer {
  int file = -1;                                // the file on disk, or -1 for one in memory
  std::shared_ptr<const CachedFile> content;    // the file in memory, then its gzip copy
  std::shared_ptr<const CachedFile> source_content;  // the file in memory, kept for its validators
  std::string formed_last_modified, formed_etag;
  std::string_view last_modified, etag;
  int64_t size = 0;                             // of what is sent: the file or its gzip copy
  GzipCopy gzip_copy;
  std::shared_ptr<const CachedFile> gzip_content;
  bool gzip = false;
  RangeResult range;

  void CloseFile() {
    if (file >= 0) close(file);
    file = -1;
  }
};

// Step 1: the validators. A file in memory carries those of the same path and modification time.
void FormValidators(StaticAnswer& answer, const std::string& file_path, const struct stat& info) {
  if (answer.content) {
    answer.source_content = answer.content;
    answer.last_modified = answer.content->last_modified;
    answer.etag = answer.content->etag;
    answer.size = static_cast<int64_t>(answer.content->bytes.size());
    return;
  }
  answer.formed_last_modified = FormatHttpDate(info.st_mtim.tv_sec);
  answer.formed_etag = FormETag(file_path, info);
  answer.last_modified = answer.formed_last_modified;
  answer.etag = answer.formed_etag;
  answer.size = info.st_size;
}

// Step 2: the gzip copy, decided before the validators are tested but sent only after them.
void ChooseGzipCopy(net::HttpServer& server, net::ConnId conn_id, StaticAnswer& answer,
                    const std::string& file_path, const struct stat& info) {
  std::string accept_encoding;
  if (!g_host_info.EnableGZIP || !server.GetHeader(conn_id, "Accept-Encoding", accept_encoding) ||
      !AcceptsGzip(accept_encoding) || answer.size > kGzipCopyLimit) {
    return;
  }
  const std::shared_ptr<const CachedFile>& content = answer.content;
  // A file in memory keeps its gzip copy beside it: no name to form, no copy to stat per request.
  if (content && (answer.gzip_content = content->GzipCopy(content))) {
    answer.gzip_copy.status = GzipCopyStatus::kReady;
    answer.gzip_copy.size = static_cast<int64_t>(answer.gzip_content->bytes.size());
  } else {
    const std::string cache_path = GzipCacheFilePath(g_process.executable_directory, file_path, info);
    answer.gzip_copy = content ? ObtainGzipCopyOfContent(cache_path, content->bytes, answer.gzip_content)
                               : ObtainGzipCopy(cache_path, answer.file, answer.size);
    if (content && answer.gzip_content) content->KeepGzipCopy(answer.gzip_content);
    // Without a copy the file itself goes out: a gzip answer is an offer, not a must.
    if (const std::string error_line = GzipCopyErrorLine(answer.gzip_copy, cache_path); !error_line.empty()) {
      GzipCacheFailureLog().WriteErrorLog(error_line);
    }
  }
  answer.gzip = answer.gzip_copy.status == GzipCopyStatus::kReady;
  if (answer.gzip) answer.size = answer.gzip_copy.size;
}

// Step 3: the headers every answer of the file carries, with room for those the send adds, so the
// list is never moved while it grows. All are the server's own text; the type comes from the MIME
// settings and is left out, as the head would leave it, when it holds a line break.
std::vector<net::HeaderField> StaticHeaders(const StaticAnswer& answer, const std::string& file_path) {
  std::vector<net::HeaderField> headers;
  headers.reserve(8);
  // The type of the file that is sent, not of the request's text ("/note%2etxt" is note.txt).
  if (std::string type = ContentTypeOfFile(file_path); net::IsSafeHeaderText(type)) {
    headers.push_back({"Content-Type", std::move(type)});
  }
  headers.push_back({"Last-Modified", std::string(answer.last_modified)});
  headers.push_back({"ETag", std::string(answer.etag)});
  if (answer.gzip) {
    headers.push_back({"Vary", "Accept-Encoding"});
    headers.push_back({"Content-Encoding", "gzip"});
  }
  return headers;
}

// Step 4: the range asked for, then the conditional test of a request without one. True when the
// validators still match and the request is answered with 304.
bool AnswerConditionalRequest(net::HttpServer& server, net::ConnId conn_id, StaticAnswer& answer) {
  // A Range that is ignored (another unit, bad syntax, several ranges) or whose If-Range validator
  // no longer matches leaves the request as one for the whole file.
  std::string range_text, if_range;
  if (!answer.content && server.GetHeader(conn_id, "Range", range_text)) {
    const bool has_if_range = server.GetHeader(conn_id, "If-Range", if_range);
    if (IfRangeAllowsRange(has_if_range, if_range, answer.last_modified, answer.etag)) {
      answer.range = EvaluateRange(true, range_text, answer.size);
    }
  }
  if (answer.range.kind != RangeKind::kNone) return false;
  std::string if_modified_since, if_none_match;
  server.GetHeader(conn_id, "If-Modified-Since", if_modified_since);
  server.GetHeader(conn_id, "If-None-Match", if_none_match);
  if (!IsNotModified(false, if_modified_since, if_none_match, answer.last_modified, answer.etag)) return false;
  answer.CloseFile();
  SendStatusPage(304, &server, conn_id, false);
  return true;
}

// Step 5: the gzip copy chosen takes the place of the file.
void SwitchToGzipCopy(StaticAnswer& answer) {
  if (!answer.gzip) return;
  answer.CloseFile();
  answer.content = std::move(answer.gzip_content);
  if (!answer.content) answer.file = answer.gzip_copy.file.Detach();
}

// Step 6 for a request without a range: the whole file (or its head), in one send when it is small
// and window by window when not.
void SendWholeFile(net::HttpServer& server, net::ConnId conn_id, ConnectionContext& context,
                   std::vector<net::HeaderField> headers, StaticAnswer& answer) {
  headers.push_back({"Content-Length", std::to_string(answer.size)});
  headers.push_back({"Accept-Ranges", "bytes"});
  const bool head_only = IsHeadRequest(context);
  if (answer.size < kSendBlockLimit) {
    ResponseOptions options;
    options.own_headers = true;
    if (head_only) {
      answer.CloseFile();
    } else if (answer.content) {
      // The bytes in memory go out behind the head without a copy, in the same write.
      options.shared_body = std::shared_ptr<const std::string>(answer.content, &answer.content->bytes);
    } else {
      options.file = answer.file;
      options.file_length = answer.size;
    }
    SendResponse(context, 200, std::move(headers), options);
    FinishRequest(context, false);
    return;
  }
  if (!SendResponse(context, 200, std::move(headers)) || head_only) {
    answer.CloseFile();
    FinishRequest(context, false);
    return;
  }
  StartTransfer(server, conn_id, answer.file, 0, answer.size - 1);
}

}  // namespace

void SendStaticFile(net::HttpServer& server, net::ConnId conn_id, ConnectionContext& context,
                    const std::string& file_path, StaticSource source,
                    const struct stat& info) {
  StaticAnswer answer;
  answer.file = source.file;
  answer.content = std::move(source.content);
  FormValidators(answer, file_path, info);
  ChooseGzipCopy(server, conn_id, answer, file_path, info);
  std::vector<net::HeaderField> headers = StaticHeaders(answer, file_path);
  if (AnswerConditionalRequest(server, conn_id, answer)) return;
  SwitchToGzipCopy(answer);
  if (answer.range.kind != RangeKind::kNone) {
    SendRange(server, conn_id, std::move(headers), answer.file, answer.size, answer.range);
    return;
  }
  SendWholeFile(server, conn_id, context, std::move(headers), answer);
}

void StartTransfer(net::HttpServer& server, net::ConnId conn_id, int file, int64_t first, int64_t last) {
  std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id);
  if (!context) {
    close(file);
    ReleaseConnection(&server, conn_id);
    return;
  }
  {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    if (context->closed) {
      close(file);
      return;
    }
    if (context->transfer && context->transfer->file >= 0) close(context->transfer->file);
    context->transfer = std::make_unique<TransferState>(TransferState{file, first, last, 0, 0});
  }
  QueueNextWindow(server, conn_id);
}

void QueueNextWindow(net::HttpServer& server, net::ConnId conn_id) {
  std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id);
  if (!context) return;
  std::unique_lock<platform::SmallRecursiveMutex> guard(context->lock);
  if (context->closed || !context->transfer || context->transfer->file < 0) return;
  TransferState& transfer = *context->transfer;
  const int64_t remaining = transfer.end - transfer.position + 1;
  const int64_t payload = remaining < kSendBlockLimit ? remaining : kSendBlockLimit;
  struct stat info;
  if (fstat(transfer.file, &info) != 0 || info.st_size < transfer.position + payload) {
    // The file shrank since its head went out: the client gets a short body, the worker goes on.
    WriteErrorLog("[Worker] Unable to map a view of file. OS Error(" + std::to_string(EOVERFLOW) + ")");
    guard.unlock();
    ReleaseConnection(&server, conn_id);
    return;
  }
  transfer.unsent = payload;
  transfer.payload = payload;
  if (!server.SendFileRange(conn_id, transfer.file, transfer.position, payload)) {
    guard.unlock();
    ReleaseConnection(&server, conn_id);
  }
}

net::EventResult OnSendHandler(net::HttpServer& server, net::ConnId conn_id, const char* data, size_t length) {
  std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id);
  if (!context) return net::EventResult::kOk;
  std::unique_lock<platform::SmallRecursiveMutex> guard(context->lock);
  if (context->closed) return net::EventResult::kOk;
  if (context->worker->hooks.Has(HOOK_SEND)) {
    int32_t result = context->worker->hooks.Run(HOOK_SEND, &context->request_block, reinterpret_cast<uintptr_t>(data), length);
    if (result == HOOK_RESULT_STOP || result == HOOK_RESULT_DISCONNECT) {
      guard.unlock();
      if (result == HOOK_RESULT_STOP) {
        FinishRequest(&server, conn_id, false);
      } else {
        ReleaseConnection(&server, conn_id);
      }
      return net::EventResult::kOk;
    }
  }
  // Only file bytes (data == nullptr) count against a window; heads and pages are other sends.
  if (!context->transfer || data != nullptr) return net::EventResult::kOk;
  TransferState& transfer = *context->transfer;
  if (transfer.file < 0 || transfer.payload == 0) return net::EventResult::kOk;
  transfer.unsent -= static_cast<int64_t>(length);
  if (transfer.unsent > 0) return net::EventResult::kOk;
  transfer.position += transfer.payload;
  transfer.unsent = 0;
  transfer.payload = 0;
  if (transfer.position > transfer.end) {
    close(transfer.file);
    transfer.file = -1;
    guard.unlock();
    FinishRequest(&server, conn_id, false);
    return net::EventResult::kOk;
  }
  guard.unlock();
  QueueNextWindow(server, conn_id);
  return net::EventResult::kOk;
}

}  // namespace kovra
