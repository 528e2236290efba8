#include "server/worker/answer_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/file_contents.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/net/http_server.h"
#include "server/worker/connection_context.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

// Beside the connection's request-body file, which the same request may still hold; the "Kovra_"
// prefix lets the start-up sweep remove one that a killed worker left between making and unlinking.
std::string AnswerFilePath(const ConnectionContext& context) {
  return context.worker->serving.upload_prefix + std::to_string(getpid()) + "_" +
         std::to_string(context.upload_file_number) + "_answer.tmp";
}

// Made fresh and unlinked at once: no name stays behind whatever happens to the connection, and
// the space goes with the last descriptor.
platform::UniqueFd MakeAnswerFile(const std::string& path) {
  platform::UniqueFd file = CreateFreshUploadFile(path);
  if (file.valid()) unlink(path.c_str());
  return file;
}

// Ends the answer: its file goes, and later writes of it return 0. The caller releases the
// connection after leaving the lock.
void FailAnswer(ConnectionContext& context, const char* what, int error) {
  AnswerFile& answer = *context.answer_file;
  answer.failed = true;
  answer.file.reset();
  WriteErrorLog("[Worker] Error: answer file " + AnswerFilePath(context) + " could not be " + what + ": " +
                std::strerror(error));
}

// Hands the bytes written and not yet queued to the network layer as one range of a second
// descriptor of the file. False when the connection no longer takes sends or no descriptor is left
// (the answer has failed then).
bool QueueAnswerRange(ConnectionContext& context) {
  AnswerFile& answer = *context.answer_file;
  const int64_t length = answer.written - answer.queued;
  platform::StatusOr<platform::UniqueFd> range = answer.file.Duplicate();
  if (!range.ok()) {
    FailAnswer(context, "sent", range.status().error_number());
    return false;
  }
  if (!context.server->Send(context.conn_id,
                            {.body = net::FileRange{std::move(range).value(), answer.queued, length}})) {
    answer.failed = true;  // released or closed meanwhile: nothing to log
    answer.file.reset();
    return false;
  }
  answer.queued = answer.written;
  answer.range_unsent = length;
  return true;
}

}  // namespace

int32_t WritePluginAnswer(ConnectionContext& context, const char* data, size_t length) {
  std::unique_lock<platform::SmallRecursiveMutex> guard(context.lock);
  if (context.closed) return 0;
  if (context.request) context.request->answer_begun = true;  // raw bytes may be a head of the plug-in's own
  // After the head of an answer without a body, the bytes are taken and dropped: the plug-in goes on
  // reading its back end to the end, and the client never reads them as the next answer.
  if (context.request && context.request->drop_body_writes) return 1;
  AnswerFile* answer = context.answer_file.get();
  if (answer != nullptr && (answer->failed || answer->release_due)) return 0;
  if ((answer == nullptr || !answer->Sending()) &&
      context.server->GetUnsentBytes(context.conn_id) + length <= kAnswerMemoryBound) {
    return context.server->Send(context.conn_id, {.body = std::string(data, length)}) ? 1 : 0;
  }
  if (answer == nullptr) {
    context.answer_file = std::make_unique<AnswerFile>();
    answer = context.answer_file.get();
  }
  if (!answer->file.valid()) {
    answer->file = MakeAnswerFile(AnswerFilePath(context));
    if (!answer->file.valid()) {
      FailAnswer(context, "created", errno);
      guard.unlock();
      ReleaseConnection(context.server, context.conn_id);
      return 0;
    }
  }
  if (const platform::Status written =
          platform::WriteAllAt(answer->file.get(), std::string_view(data, length), answer->written);
      !written.ok()) {
    FailAnswer(context, "written", written.error_number());
    guard.unlock();
    ReleaseConnection(context.server, context.conn_id);
    return 0;
  }
  answer->written += static_cast<int64_t>(length);
  if (answer->range_unsent == 0 && !QueueAnswerRange(context)) {
    guard.unlock();
    ReleaseConnection(context.server, context.conn_id);
    return 0;
  }
  return 1;
}

AnswerFileNext OnAnswerFileSent(ConnectionContext& context, size_t length) {
  AnswerFile* answer = context.answer_file.get();
  if (answer == nullptr || answer->failed || answer->range_unsent == 0) return AnswerFileNext::kNothing;
  answer->range_unsent -= static_cast<int64_t>(length);
  if (answer->range_unsent > 0) return AnswerFileNext::kNothing;
  answer->range_unsent = 0;
  if (answer->written > answer->queued) {
    return QueueAnswerRange(context) ? AnswerFileNext::kNothing : AnswerFileNext::kRelease;
  }
  if (answer->release_due) {
    context.answer_file.reset();
    return AnswerFileNext::kRelease;
  }
  if (answer->finish_due) {
    const bool close = answer->finish_close;
    context.answer_file.reset();
    return close ? AnswerFileNext::kFinishRequestAndClose : AnswerFileNext::kFinishRequest;
  }
  // All sent while the plug-in goes on: the answer is back in memory, and the emptied file waits for
  // the next time the client falls behind. No range of it is left in the network layer.
  answer->written = 0;
  answer->queued = 0;
  if (ftruncate(answer->file.get(), 0) != 0) answer->file.reset();  // a new one is made when needed
  return AnswerFileNext::kNothing;
}

bool DeferReleaseWhileAnswerSends(ConnectionContext& context) {
  AnswerFile* answer = context.answer_file.get();
  if (answer == nullptr || !answer->Sending()) return false;
  answer->release_due = true;
  return true;
}

bool DeferFinishWhileAnswerSends(ConnectionContext& context, bool close) {
  AnswerFile* answer = context.answer_file.get();
  if (answer == nullptr) return false;
  if (!answer->Sending()) {
    context.answer_file.reset();
    return false;
  }
  answer->finish_due = true;
  answer->finish_close = answer->finish_close || close;
  return true;
}

}  // namespace kovra
