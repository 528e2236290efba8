#include "server/worker/answer_buffer.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/file_contents.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/log/log_throttle.h"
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

// Each cause of a failed answer file (the step and the system's reason) has its line once a minute,
// however many answers it ends.
enum class FileStep { kCreated, kWritten, kSent };
LogThrottle& AnswerFileFailureLog(FileStep step, int error) {
  static auto* throttles = new LogThrottlesByCause(3);  // never destroyed: answers may still fail at exit
  return throttles->For(static_cast<int>(step), error);
}

const char* StepText(FileStep step) {
  switch (step) {
    case FileStep::kCreated:
      return "created";
    case FileStep::kWritten:
      return "written";
    case FileStep::kSent:
      break;
  }
  return "sent";
}

// Ends the answer: its file goes, and later writes of it return 0. The caller releases the
// connection after leaving the lock.
void FailAnswer(ConnectionContext& context, FileStep step, int error) {
  AnswerFile& answer = *context.answer_file;
  answer.failed = true;
  answer.file.reset();
  AnswerFileFailureLog(step, error).WriteErrorLog("[Worker] Error: answer file " + AnswerFilePath(context) +
                                           " could not be " + StepText(step) + ": " + std::strerror(error));
}

// Errors that mean the file system has no room now, which a wait for the client mends.
bool IsLackOfRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// The bound rule for the connection's file; a file system that cannot be asked leaves the write to
// find out.
bool FileHasRoom(const ConnectionContext& context, const AnswerFile& answer, size_t length) {
  struct statvfs system{};
  int asked;
  if (answer.file.valid()) {
    asked = fstatvfs(answer.file.get(), &system);
  } else {
    const std::string& prefix = context.worker->serving.upload_prefix;
    asked = statvfs(prefix.substr(0, prefix.rfind('/') + 1).c_str(), &system);
  }
  // A file system that states no size (some network or user-space ones) leaves the write to find out.
  if (asked != 0 || system.f_blocks == 0) {
    return static_cast<uint64_t>(answer.written) + length <= kAnswerFileBound;
  }
  return AnswerFileHasRoom(static_cast<uint64_t>(answer.written), length,
                           static_cast<uint64_t>(system.f_bavail) * system.f_frsize,
                           static_cast<uint64_t>(system.f_blocks) * system.f_frsize);
}

// No room in the file: the writer waits for the send in flight. With none in flight (the file is
// not sending and the queue is empty) nothing would resume it, and the queue takes the bytes.
AnswerWrite WaitForRoom(ConnectionContext& context, const char* data, size_t length, const WriteNotice& notice) {
  const AnswerFile* answer = context.answer_file.get();
  if ((answer == nullptr || !answer->Sending()) && context.server->GetUnsentBytes(context.conn_id) == 0) {
    return context.server->Send(context.conn_id, {.body = std::string(data, length)}) ? AnswerWrite::kTaken
                                                                                     : AnswerWrite::kGone;
  }
  context.waiting_writers.push_back(notice);
  return AnswerWrite::kNoRoom;
}

// Hands the bytes written and not yet queued to the network layer as one range of a second
// descriptor of the file. False when the connection no longer takes sends or no descriptor is left
// (the answer has failed then).
bool QueueAnswerRange(ConnectionContext& context) {
  AnswerFile& answer = *context.answer_file;
  const int64_t length = answer.written - answer.queued;
  platform::StatusOr<platform::UniqueFd> range = answer.file.Duplicate();
  if (!range.ok()) {
    FailAnswer(context, FileStep::kSent, range.status().error_number());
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

bool AnswerFileHasRoom(uint64_t file_size, uint64_t length, uint64_t free_bytes, uint64_t total_bytes) {
  if (file_size > kAnswerFileBound || length > kAnswerFileBound - file_size) return false;
  return free_bytes >= length && free_bytes - length >= total_bytes / 10;
}

AnswerWrite WritePluginAnswer(ConnectionContext& context, const char* data, size_t length,
                              const WriteNotice* notice) {
  std::unique_lock<platform::SmallRecursiveMutex> guard(context.lock);
  if (context.closed) return AnswerWrite::kGone;
  if (context.request) context.request->answer_begun = true;  // raw bytes may be a head of the plug-in's own
  // After the head of an answer without a body, the bytes are taken and dropped: the plug-in goes on
  // reading its back end to the end, and the client never reads them as the next answer.
  if (context.request && context.request->drop_body_writes) return AnswerWrite::kTaken;
  AnswerFile* answer = context.answer_file.get();
  if (answer != nullptr && (answer->failed || answer->release_due)) return AnswerWrite::kGone;
  if ((answer == nullptr || !answer->Sending()) &&
      context.server->GetUnsentBytes(context.conn_id) + length <= kAnswerMemoryBound) {
    return context.server->Send(context.conn_id, {.body = std::string(data, length)}) ? AnswerWrite::kTaken
                                                                                     : AnswerWrite::kGone;
  }
  if (answer == nullptr) {
    context.answer_file = std::make_unique<AnswerFile>();
    answer = context.answer_file.get();
  }
  if (notice != nullptr && !FileHasRoom(context, *answer, length)) return WaitForRoom(context, data, length, *notice);
  if (!answer->file.valid()) {
    answer->file = MakeAnswerFile(AnswerFilePath(context));
    if (!answer->file.valid()) {
      const int error = errno;
      if (notice != nullptr && IsLackOfRoom(error)) return WaitForRoom(context, data, length, *notice);
      FailAnswer(context, FileStep::kCreated, error);
      guard.unlock();
      ReleaseConnection(context.server, context.conn_id);
      return AnswerWrite::kGone;
    }
  }
  // A write cut short by a full file system leaves nothing counted: the bytes go again at the same
  // place once there is room.
  if (const platform::Status written =
          platform::WriteAllAt(answer->file.get(), std::string_view(data, length), answer->written);
      !written.ok()) {
    if (notice != nullptr && IsLackOfRoom(written.error_number())) return WaitForRoom(context, data, length, *notice);
    FailAnswer(context, FileStep::kWritten, written.error_number());
    guard.unlock();
    ReleaseConnection(context.server, context.conn_id);
    return AnswerWrite::kGone;
  }
  answer->written += static_cast<int64_t>(length);
  if (answer->range_unsent == 0 && !QueueAnswerRange(context)) {
    guard.unlock();
    ReleaseConnection(context.server, context.conn_id);
    return AnswerWrite::kGone;
  }
  return AnswerWrite::kTaken;
}

std::vector<WriteNotice> TakeWaitingWriters(ConnectionContext& context) {
  return std::exchange(context.waiting_writers, {});
}

void ResumeWriters(const std::vector<WriteNotice>& writers) {
  for (const WriteNotice& writer : writers) {
    if (writer.resume != nullptr) writer.resume(writer.argument);
  }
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
