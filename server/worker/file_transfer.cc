#include "server/worker/file_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <mutex>
#include <span>
#include <vector>

#include "server/config/process_globals.h"
#include "server/config/server_settings.h"
#include "server/http/conditional_range.h"
#include "server/files/watched_stat_cache.h"
#include "server/http/file_content_cache.h"
#include "server/http/gzip_cache.h"
#include "server/http/http_date.h"
#include "server/http/static_file.h"
#include "server/log/error_log.h"
#include "server/log/log_throttle.h"
#include "server/net/header_text.h"
#include "server/worker/answer_buffer.h"
#include "server/worker/connection_context.h"
#include "server/worker/hooks.h"
#include "server/worker/response_head.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

// The value of the request's first header of that name; empty when it has none.
std::string_view HeaderValue(const net::Request& head, net::KnownHeader name) {
  const std::string* value = head.Find(name);
  return value != nullptr ? std::string_view(*value) : std::string_view();
}

void SendRange(RequestData& request, std::span<const HeadLine> lines, platform::UniqueFd file, int64_t size,
               const RangeResult& range) {
  ConnectionContext& context = *request.connection;
  net::HttpServer& server = *context.server;
  const net::ConnId conn_id = context.conn_id;
  std::vector<net::HeaderField> headers;
  headers.reserve(lines.size() + 3);
  for (const HeadLine& line : lines) headers.push_back({std::string(line.name), std::string(line.value)});
  headers.push_back({"Accept-Ranges", "bytes"});
  if (range.kind == RangeKind::kUnsatisfiable) {
    std::vector<net::HeaderField> refusal{{"Content-Range", ContentRangeText(range, size)}};
    SendResponse(&server, conn_id, 416, std::move(refusal));
    FinishRequest(&server, conn_id, false);
    return;
  }
  headers.push_back({"Content-Range", ContentRangeText(range, size)});
  headers.push_back({"Content-Length", std::to_string(range.last - range.first + 1)});
  if (!SendResponse(&server, conn_id, 206, std::move(headers)) || IsHeadRequest(context)) {
    FinishRequest(&server, conn_id, false);
    return;
  }
  StartTransfer(context, std::move(file), range.first, range.last);
}

// A full or missing WebCache fails every gzip request alike: one line per interval says so, for each
// cause (creating or writing the copy, and the system's reason).
LogThrottle& GzipCacheFailureLog(const GzipCopy& copy) {
  static auto* throttles = new LogThrottlesByCause(2);  // never freed: requests may run at exit
  return throttles->For(copy.status == GzipCopyStatus::kCreateFailed ? 0 : 1, copy.error);
}

// The gzip copy of a source held in memory: from the content cache while the copy's file is
// unchanged, else obtained (checked or rebuilt) as for a source on disk and offered to the cache.
GzipCopy ObtainGzipCopyOfContent(WorkerContext& worker, const std::string& cache_path, const std::string& source,
                                 std::shared_ptr<const CachedFile>& copy_content) {
  struct stat copy_info;
  if (worker.file_status.Stat(cache_path, &copy_info).ok()) {
    copy_content = worker.file_cache.Find(cache_path, copy_info);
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
    copy_content = worker.file_cache.Load(cache_path, copy.file.GetHandle(), copy_info);
    if (copy_content && static_cast<int64_t>(copy_content->bytes.size()) != copy.size) copy_content.reset();
  }
  return copy;
}

}  // namespace

namespace {

// The static answer as its steps form it. last_modified and etag point into source_content or into
// the formed texts, which live as long as the answer; etag is that of what is sent (the file, or its
// gzip copy's own tag).
struct StaticAnswer {
  platform::UniqueFd file;                      // the file on disk; none for one in memory
  std::shared_ptr<const CachedFile> content;    // the file in memory, then its gzip copy
  std::shared_ptr<const CachedFile> source_content;  // the file in memory, kept for its validators
  std::string formed_last_modified, formed_etag, gzip_etag;
  std::string_view last_modified, etag;
  int64_t size = 0;                             // of what is sent: the file or its gzip copy
  GzipCopy gzip_copy;
  std::shared_ptr<const CachedFile> gzip_content;
  bool gzip = false;
  RangeResult range;

  void CloseFile() { file.reset(); }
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
void ChooseGzipCopy(const net::Request& request_head, WorkerContext& worker, StaticAnswer& answer,
                    const std::string& file_path, const struct stat& info) {
  const std::string* accept_encoding = request_head.Find(net::KnownHeader::kAcceptEncoding);
  if (!worker.serving.EnableGZIP || accept_encoding == nullptr || !AcceptsGzip(*accept_encoding) ||
      answer.size > kGzipCopyLimit) {
    return;
  }
  const std::shared_ptr<const CachedFile>& content = answer.content;
  // A file in memory keeps its gzip copy beside it: no name to form, no copy to stat per request.
  if (content && (answer.gzip_content = content->GzipCopy(content))) {
    answer.gzip_copy.status = GzipCopyStatus::kReady;
    answer.gzip_copy.size = static_cast<int64_t>(answer.gzip_content->bytes.size());
  } else {
    const std::string cache_path = GzipCacheFilePath(g_process.executable_directory, file_path, info);
    answer.gzip_copy = content ? ObtainGzipCopyOfContent(worker, cache_path, content->bytes, answer.gzip_content)
                               : ObtainGzipCopy(cache_path, answer.file.get(), answer.size);
    if (content && answer.gzip_content) content->KeepGzipCopy(answer.gzip_content);
    // Without a copy the file itself goes out: a gzip answer is an offer, not a must.
    if (const std::string error_line = GzipCopyErrorLine(answer.gzip_copy, cache_path); !error_line.empty()) {
      GzipCacheFailureLog(answer.gzip_copy).WriteErrorLog(error_line);
    }
  }
  answer.gzip = answer.gzip_copy.status == GzipCopyStatus::kReady;
  if (!answer.gzip) return;
  answer.size = answer.gzip_copy.size;
  // Other bytes, another validator: a tag held for the file never validates the copy, nor the reverse.
  answer.gzip_etag = GzipCopyETag(answer.etag);
  answer.etag = answer.gzip_etag;
}

// Step 3: the lines every answer of the file carries, the server's own text, with room for those
// the send adds. The type is that of the file that is sent, not of the request's text
// ("/note%2etxt" is note.txt); it comes from the MIME settings and is left out, as a checked header
// would be, when it holds a line break.
struct StaticLines {
  StaticLines() = default;
  StaticLines(const StaticLines&) = delete;  // the lines point into content_type
  StaticLines& operator=(const StaticLines&) = delete;

  std::string content_type;
  std::array<HeadLine, 8> lines;
  size_t count = 0;

  void Add(std::string_view name, std::string_view value) { lines[count++] = HeadLine{name, value}; }
  std::span<const HeadLine> All() const { return {lines.data(), count}; }
};

void FormStaticLines(StaticLines& head, const StaticAnswer& answer, const std::string& file_path,
                     const std::vector<MimeEntry>& mime_types) {
  head.content_type = ContentTypeOfFile(file_path, mime_types);
  if (net::IsSafeHeaderText(head.content_type)) head.Add("Content-Type", head.content_type);
  head.Add("Last-Modified", answer.last_modified);
  head.Add("ETag", answer.etag);
  if (answer.gzip) {
    head.Add("Vary", "Accept-Encoding");
    head.Add("Content-Encoding", "gzip");
  }
}

// Step 4: the range asked for, then the conditional test of a request without one. True when the
// validators still match and the request is answered with 304.
bool AnswerConditionalRequest(RequestData& request, StaticAnswer& answer) {
  const net::Request& head = *request.head;
  // A Range that is ignored (another unit, bad syntax, several ranges) or whose If-Range validator
  // no longer matches leaves the request as one for the whole file.
  const std::string* range_text = head.Find(net::KnownHeader::kRange);
  if (!answer.content && range_text != nullptr) {
    const std::string* if_range = head.Find(net::KnownHeader::kIfRange);
    const bool has_if_range = if_range != nullptr;
    // The date is the file's for the copy too, so it cannot tell which bytes the client holds.
    const std::string_view date_validator = answer.gzip ? std::string_view() : answer.last_modified;
    if (IfRangeAllowsRange(has_if_range, has_if_range ? std::string_view(*if_range) : std::string_view(),
                           date_validator, answer.etag)) {
      answer.range = EvaluateRange(true, *range_text, answer.size);
    }
  }
  if (answer.range.kind != RangeKind::kNone) return false;
  if (!IsNotModified(false, HeaderValue(head, net::KnownHeader::kIfModifiedSince), HeaderValue(head, net::KnownHeader::kIfNoneMatch),
                     answer.last_modified, answer.etag)) {
    return false;
  }
  answer.CloseFile();
  SendStatusPage(304, request.connection->server, request.connection->conn_id, false);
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
void SendWholeFile(RequestData& request, StaticLines& head, StaticAnswer& answer) {
  ConnectionContext& context = *request.connection;
  net::HttpServer& server = *context.server;
  const net::ConnId conn_id = context.conn_id;
  char length_text[24];
  head.Add("Content-Length", std::string_view(length_text, std::to_chars(length_text, length_text + sizeof length_text,
                                                                         answer.size).ptr - length_text));
  head.Add("Accept-Ranges", "bytes");
  ResponseOptions options;
  options.own_lines = head.All();
  const bool head_only = IsHeadRequest(context);
  if (answer.size < kSendBlockLimit) {
    const bool from_file = !head_only && !answer.content;
    if (head_only) {
      answer.CloseFile();
    } else if (answer.content) {
      // The bytes in memory go out behind the head without a copy, in the same write.
      options.body = std::shared_ptr<const std::string>(answer.content, &answer.content->bytes);
    } else {
      options.body = net::FileRange{std::move(answer.file), 0, answer.size};
    }
    if (!SendResponse(context, 200, {}, std::move(options)) && from_file) {
      // The file ends before its status said (truncated meanwhile): nothing went out, so the
      // request is still answered. A connection that is gone refuses the page as well.
      SendStatusPage(500, &server, conn_id, false);
      return;
    }
    FinishRequest(context, false);
    return;
  }
  if (!SendResponse(context, 200, {}, std::move(options)) || head_only) {
    answer.CloseFile();
    FinishRequest(context, false);
    return;
  }
  StartTransfer(context, std::move(answer.file), 0, answer.size - 1);
}

}  // namespace

void SendStaticFile(RequestData& request, const std::string& file_path, StaticSource source,
                    const struct stat& info) {
  const WorkerContext& worker = *request.connection->worker;
  StaticAnswer answer;
  answer.file = std::move(source.file);
  answer.content = std::move(source.content);
  FormValidators(answer, file_path, info);
  ChooseGzipCopy(*request.head, *request.connection->worker, answer, file_path, info);
  StaticLines head;
  FormStaticLines(head, answer, file_path, worker.mime_types);
  if (AnswerConditionalRequest(request, answer)) return;
  SwitchToGzipCopy(answer);
  if (answer.range.kind != RangeKind::kNone) {
    SendRange(request, head.All(), std::move(answer.file), answer.size, answer.range);
    return;
  }
  SendWholeFile(request, head, answer);
}

void StartTransfer(ConnectionContext& context_ref, platform::UniqueFd file, int64_t first, int64_t last) {
  ConnectionContext* context = &context_ref;
  {
    std::lock_guard<platform::SmallRecursiveMutex> guard(context->lock);
    if (context->closed) return;
    context->transfer = std::make_unique<TransferState>(TransferState{std::move(file), first, last, 0, 0});
  }
  QueueNextWindow(*context);
}

void QueueNextWindow(ConnectionContext& context_ref) {
  ConnectionContext* context = &context_ref;
  net::HttpServer& server = *context->server;
  const net::ConnId conn_id = context->conn_id;
  std::unique_lock<platform::SmallRecursiveMutex> guard(context->lock);
  if (context->closed || !context->transfer || !context->transfer->file.valid()) return;
  TransferState& transfer = *context->transfer;
  const int64_t remaining = transfer.end - transfer.position + 1;
  const int64_t payload = remaining < kSendBlockLimit ? remaining : kSendBlockLimit;
  struct stat info;
  if (fstat(transfer.file.get(), &info) != 0 || info.st_size < transfer.position + payload) {
    // The file shrank since its head went out: the client gets a short body, the worker goes on.
    WriteErrorLog("[Worker] Unable to map a view of file. OS Error(" + std::to_string(EOVERFLOW) + ")");
    guard.unlock();
    ReleaseConnection(&server, conn_id);
    return;
  }
  transfer.unsent = payload;
  transfer.payload = payload;
  // The last window takes the file itself: no descriptor is made for a transfer of one window.
  platform::StatusOr<platform::UniqueFd> window =
      payload == remaining ? platform::StatusOr<platform::UniqueFd>(std::move(transfer.file)) : transfer.file.Duplicate();
  if (!window.ok() ||
      !server.Send(conn_id, {.body = net::FileRange{std::move(window).value(), transfer.position, payload}})) {
    guard.unlock();
    ReleaseConnection(&server, conn_id);
  }
}

net::EventResult OnSendHandler(net::HttpServer& server, net::ConnId conn_id, const char* data, size_t length) {
  std::shared_ptr<ConnectionContext> context = GetContext(&server, conn_id);
  if (!context) return net::EventResult::kOk;
  // Writers that waited for room try again once this event is done with the connection's state.
  std::vector<WriteNotice> resumed;
  const struct ResumeAfterUnlock {
    std::vector<WriteNotice>& writers;
    ~ResumeAfterUnlock() { ResumeWriters(writers); }
  } resume_after_unlock{resumed};
  std::unique_lock<platform::SmallRecursiveMutex> guard(context->lock);
  if (context->closed) return net::EventResult::kOk;
  // Sent bytes of memory make room; file bytes do when their range is all sent (then the file may
  // be emptied, or the next range goes), not at every piece of it.
  const AnswerFile* answer = context->answer_file.get();
  if (!context->waiting_writers.empty() &&
      (data != nullptr || answer == nullptr || answer->range_unsent <= static_cast<int64_t>(length))) {
    resumed = TakeWaitingWriters(*context);
  }
  if (context->worker->hooks.Has(HOOK_SEND)) {
    int32_t result = context->worker->hooks.Run(HOOK_SEND, &context->request_block, reinterpret_cast<uintptr_t>(data), length);
    // Bytes of the answer are out: a hook that threw can only end the connection.
    if (result == kHookFailed) result = HOOK_RESULT_DISCONNECT;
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
  if (data != nullptr) return net::EventResult::kOk;
  if (context->answer_file) {
    const AnswerFileNext next = OnAnswerFileSent(*context, length);
    guard.unlock();
    if (next == AnswerFileNext::kRelease) {
      ReleaseConnection(&server, conn_id);
    } else if (next != AnswerFileNext::kNothing) {
      FinishRequest(&server, conn_id, next == AnswerFileNext::kFinishRequestAndClose);
    }
    return net::EventResult::kOk;
  }
  if (!context->transfer) return net::EventResult::kOk;
  TransferState& transfer = *context->transfer;
  if (transfer.payload == 0) return net::EventResult::kOk;
  transfer.unsent -= static_cast<int64_t>(length);
  if (transfer.unsent > 0) return net::EventResult::kOk;
  transfer.position += transfer.payload;
  transfer.unsent = 0;
  transfer.payload = 0;
  if (transfer.position > transfer.end) {
    guard.unlock();
    FinishRequest(&server, conn_id, false);
    return net::EventResult::kOk;
  }
  guard.unlock();
  QueueNextWindow(*context);
  return net::EventResult::kOk;
}

}  // namespace kovra
