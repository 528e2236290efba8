// The body a plug-in writes with HostWriteClient, held for a client that takes it more slowly than the
// plug-in's back end gives it.
//
// Up to kAnswerMemoryBound bytes of a connection's answer wait in the network layer's send queue.
// A write that would pass that bound goes to the connection's answer file instead, a temporary file
// in UploadTemp (made fresh with mode 0600 and unlinked at once, so only its descriptors keep it), and
// the file's bytes follow the queued ones as file ranges: one range is in flight at a time and, when
// the send-completion event counts it sent, the bytes written meanwhile follow as the next. The back
// end and the plug-in are thus free as soon as the back end has answered, while a connection holds at
// most the bound in memory.
//
// Bounds of the file: one answer's file holds at most kAnswerFileBound bytes, and answer files never
// take UploadTemp's file system below a tenth free, which request bodies keep (AnswerFileHasRoom).
// Past either bound the write finds no room: nothing is taken, and the writer waits until the
// connection's next send completes (the file goes back to memory once it is all sent, and is emptied)
// or the connection closes. A write waits only while a send of its connection is in flight, so the
// wait always ends: with none in flight the bytes go to memory whatever their size.
//
// Order: the memory queue and the file ranges go through the one send queue, so the client gets the
// bytes exactly as they were written. The request ends (FinishRequest) only once the file is sent,
// so the next request's answer is queued behind it and its send events are never mistaken for the
// file's. Once the file is sent the answer goes back to memory, and the file is emptied for reuse.
//
// A plug-in that cuts its answer off (support code 4 without a head: a back end that broke off after
// the head went out) has the connection released once the bytes it wrote before have gone out, so
// the client gets every byte of it and then the close.
//
// Failure: a file that cannot be made or written for another reason than room ends the answer: one
// error-log line (at most one a minute), the connection is released and every later write of the
// answer returns 0. A connection that goes away drops the file at its close event (the network layer
// closes the descriptors of queued ranges) and resumes a waiting writer, whose write then answers 0.
//
// Locking: every function here takes or expects the connection's lock; the state is touched only
// under it. A writer's notice is called after the lock is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/unique_fd.h"
#include "server/plugin-interface/kovra_plugin.h"

namespace kovra {

struct ConnectionContext;

// Bytes of a plug-in's answer that may wait in memory per connection: about what a client's socket
// takes at once, so a client that keeps up never sends from the file, and 10,000 slow clients hold
// little more than a gigabyte between them.
inline constexpr uint64_t kAnswerMemoryBound = 128 * 1024;

// The most one answer's file holds; past it the answer waits for the client to take the file.
inline constexpr uint64_t kAnswerFileBound = uint64_t{1} << 30;

// The bound rule: whether length more bytes may go to an answer file that holds file_size bytes, on a
// file system of total_bytes with free_bytes available. The file stays within kAnswerFileBound and the
// file system keeps at least a tenth of total_bytes free after the write.
bool AnswerFileHasRoom(uint64_t file_size, uint64_t length, uint64_t free_bytes, uint64_t total_bytes);

// A connection's answer file, from the answer's first write past the memory bound until its request
// ends.
struct AnswerFile {
  platform::UniqueFd file;
  int64_t written = 0;      // bytes written to the file since it was last emptied
  int64_t queued = 0;       // of those, bytes handed to the network layer as ranges
  int64_t range_unsent = 0; // bytes of the range in flight not yet reported sent; 0: none in flight
  bool failed = false;      // the answer was ended: later writes return 0
  bool finish_due = false;  // the request ended while the file was being sent: end it once it is sent
  bool finish_close = false;
  bool release_due = false;  // the plug-in cut the answer off: release the connection once it is sent

  // Bytes written and not yet reported sent: the file must stay until they are.
  bool Sending() const { return !failed && (range_unsent != 0 || written > queued); }
};

enum class AnswerWrite : uint8_t {
  kTaken,   // queued or in the answer file
  kGone,    // the connection is gone or the answer failed
  kNoRoom,  // nothing taken: the answer is at its bounds; the notice given is filed
};

// HostWriteClient's work for a connection. notice: called once when a write that found no room may
// be tried again; without one (a caller that cannot wait) the bytes are taken past the file's bounds.
AnswerWrite WritePluginAnswer(ConnectionContext& context, const char* data, size_t length,
                              const WriteNotice* notice);

// The writers that found no room, taken out of the connection under its lock for ResumeWriters once
// the caller has left it: at the send completions that can make room, and at the close.
std::vector<WriteNotice> TakeWaitingWriters(ConnectionContext& context);
void ResumeWriters(const std::vector<WriteNotice>& writers);

// What the send-completion event of file bytes leaves its caller to do once it has left the lock.
enum class AnswerFileNext : uint8_t {
  kNothing,
  kFinishRequest,          // the file is sent and the request had ended meanwhile
  kFinishRequestAndClose,  // the same, for a request that ended with its connection
  kRelease,                // the rest of the answer could not be queued, or it is sent and the
                           // plug-in had released the connection meanwhile
};

// The send-completion event of file bytes (under the connection's lock): counts them against the
// range in flight and queues what was written meanwhile.
AnswerFileNext OnAnswerFileSent(ConnectionContext& context, size_t length);

// The plug-in's release of the connection (under the connection's lock): true when the answer file is
// still being sent; the release is then noted, carried out by OnAnswerFileSent once the bytes written
// so far have gone out, and later writes of the answer return 0. False when nothing waits: the
// caller releases the connection at once (the network layer flushes what it holds).
bool DeferReleaseWhileAnswerSends(ConnectionContext& context);

// FinishRequest's check (under the connection's lock): true when the answer file is still being sent;
// the request's end is then noted and carried out by OnAnswerFileSent. False otherwise, and the file
// is dropped.
bool DeferFinishWhileAnswerSends(ConnectionContext& context, bool close);

}  // namespace kovra
