// ConnectionContext: everything the server keeps about one client connection and its current request.
//
// Ownership and locking
// - The network layer's object of the connection (kConnectionContextType): it lives in the
//   connection's own block, made before the accept event, which fills it in. GetContext hands out
//   references that share ownership of the whole connection. The close event detaches it (GetContext
//   answers nullptr from then on) and marks it closed under its lock; whoever still holds a reference
//   (a plug-in thread, a send continuation) sees `closed` after taking the lock and backs off, and
//   the memory goes when the last reference does. So no thread ever touches freed state.
// - `lock` is re-entrant: hooks run under it may call host functions that take it again.
// - The request's state is all in `request` (RequestData): created by the headers-complete event,
//   written by the connection's own events (one at a time) and by plug-in and hook threads under the
//   lock, and taken off the connection whole by FinishRequest under the lock; so other threads read
//   it, and everything in it, under the lock. The transfer state and the answer file are touched
//   only under the lock.
// - The connection keeps what spans requests: its plug-in call (a request may end while the call
//   runs, and the next request waits for it to return), the answer file that may still be going out
//   when the next request comes, and the count of a body passed over after its request ended.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/small_mutex.h"
#include "platform/spare_stock.h"
#include "platform/unique_fd.h"
#include "server/net/http_server.h"
#include "server/net/request.h"
#include "server/plugin-interface/kovra_plugin.h"
#include "server/worker/answer_buffer.h"
#include "server/worker/road_start.h"

namespace kovra {

struct VirtualHostConfig;
struct WorkerContext;

inline constexpr size_t kPathBufferSize = 2048;

// A static file or range being sent in windows from the send-completion event.
struct TransferState {
  platform::UniqueFd file;  // the open file, until its last window is queued
  int64_t position = 0;     // next byte to send
  int64_t end = 0;          // last byte to send, inclusive
  int64_t unsent = 0;       // bytes of the current window not yet reported sent
  int64_t payload = 0;      // size of the current window; 0 when none is in flight
};

struct ConnectionContext;

// Whether a request's body is stored for a reader: decided at its first byte.
enum class BodyStore : uint8_t { kUndecided, kStore, kSkip };

// The worker's current request on a connection, whole: the head the network layer handed over (held
// here once, not copied), the connection it belongs to, and what the road adds to it: the result of
// its first steps, its body and where it is stored, how its answer goes, and its three path buffers.
// Made when the headers are complete and dropped whole when the request ends (an idle connection
// keeps none).
struct RequestData {
  ConnectionContext* connection = nullptr;
  std::shared_ptr<const net::Request> head;
  RoadStart road;
  // From the end of the message until the request ends: the road acts on the request.
  bool message_complete = false;
  // The answer's head said the connection ends with it: a plug-in's end of the request closes it.
  bool close_connection = false;
  // The plug-in's head ended the answer: its HostWriteClient bytes go nowhere.
  bool drop_body_writes = false;
  BodyStore store_body = BodyStore::kUndecided;
  platform::UniqueFd body_file;  // the stored body (UploadFilePath), while there is one
  int64_t body_size = 0;  // Content-Length; -1 when none until the body has ended, then its size
  int64_t body_received = 0;
  int64_t body_read_position = 0;  // where the plug-in's next HostReadClient reads
  // Of each path buffer, the leading bytes that may not be zero: what the road copied in, or all of
  // it once plug-ins may have seen the buffers. Only these are cleared for the next request.
  size_t path_bytes_used = 0;
  // Set once something of the answer has gone to the network layer (a head, a page, plug-in bytes):
  // a failure after that can no longer be answered with a status page.
  bool answer_begun = false;
  char path_buffers[3 * kPathBufferSize] = {};
  // The stock of the thread that made it, which it goes back to wherever the request ends.
  std::shared_ptr<platform::SpareHome<RequestData>> spare_home;

  // The request's site, once its message is complete and its paths were resolved; nullptr before
  // and without one. Hooks that run while the body arrives see none, as the site is the road's.
  const VirtualHostConfig* Site() const { return message_complete ? road.site : nullptr; }
};

// Request data comes from a small per-thread stock of released ones: it is several KiB (larger than
// what the allocator keeps at hand), and every request needs one. Released on another thread (a
// plug-in's end of the request) it goes back to the stock of the thread that took it.
struct RequestDataRecycler {
  void operator()(RequestData* data) const;
};
using RequestDataPtr = std::unique_ptr<RequestData, RequestDataRecycler>;
// Zero-filled path buffers and empty fields, like a new object.
RequestDataPtr NewRequestData();

// Every connection carries one in its block: the small fields are ordered to fill the gaps between
// the word-sized ones.
struct ConnectionContext {
  WorkerContext* worker = nullptr;  // set at accept; outlives every connection
  net::HttpServer* server = nullptr;
  net::ConnId conn_id = 0;

  platform::SmallRecursiveMutex lock;
  bool closed = false;  // set by the close event under the lock

  // A Kovra_PluginProc call has not returned yet. It outlives its request when the request ends
  // during the call, so it is the connection's: the next request is let in only once it returns.
  bool plugin_running = false;
  bool resume_after_plugin = false;  // the request ended during that call: resume when it returns
  // Body bytes of the current message that arrived after its request ended, passed over up to the
  // body limit; the request's data is gone by then.
  int64_t body_passed_over = 0;

  // The plug-in's view of the connection, from accept to close; the path buffers it points at are
  // the current request's (while one is prepared).
  PathRecord path_record{};
  PluginRequestBlock request_block{};
  RequestDataPtr request;  // from the headers-complete event until FinishRequest
  std::unique_ptr<TransferState> transfer;  // while a file is sent in windows
  std::unique_ptr<AnswerFile> answer_file;  // while a plug-in's answer waits on disk for the client
  // Plug-in writes that found the answer at its bounds (answer_buffer.h): resumed by the next send
  // completion that can make room, or by the close, whatever became of the request meanwhile.
  std::vector<WriteNotice> waiting_writers;

  uint64_t upload_file_number = 0;  // names this connection's request-body file (UploadFilePath)
};

// What every listening server declares, so that each connection carries its context.
inline constexpr net::ConnectionObjectType kConnectionContextType = net::ConnectionObjectTypeOf<ConnectionContext>();

std::shared_ptr<ConnectionContext> GetContext(net::HttpServer* server, net::ConnId conn_id);
std::shared_ptr<ConnectionContext> GetContext(uintptr_t server, uintptr_t conn_id);

// The connection's request-body file: the upload prefix, the worker's pid, "_", the connection's
// number and ".tmp". Unique among live connections, reused by consecutive requests of one.
std::string UploadFilePath(const ConnectionContext& context);
// Creates path fresh (mode 0600, never through a link), removing whatever an earlier request or
// process left under that name, so nothing of it can mix in. Invalid with errno on failure.
platform::UniqueFd CreateFreshUploadFile(const std::string& path);

// The current request's site (see RequestData::Site); nullptr without one. Under the lock on other
// threads than the connection's own events.
const VirtualHostConfig* SiteOf(const ConnectionContext& context);

// Points the path record at the request's three path buffers. Needs context.request.
void AllocatePathBuffers(ConnectionContext& context);
// Notes that the road copied length bytes into one of the request's path buffers.
void NotePathBytes(RequestData& request, size_t length);

// Marks the end of a plug-in procedure call; lets the next request in if the request ended meanwhile.
void EndPluginCall(ConnectionContext& context);

// Ends the current request: finish hooks, release of the request's state, then keep-alive (the next
// request may be parsed) or release of the connection. close forces the release.
void FinishRequest(net::HttpServer* server, net::ConnId conn_id, bool close);
// The same for a context the caller holds (on the connection's own events).
void FinishRequest(ConnectionContext& context, bool close);
// The server's only way of closing a connection; releasing a gone connection does nothing.
void ReleaseConnection(net::HttpServer* server, net::ConnId conn_id);

// Event handlers of the connection's life.
net::EventResult OnAcceptHandler(WorkerContext& worker, net::HttpServer& server, net::ConnId conn_id);
net::EventResult OnHeadersCompleteHandler(net::HttpServer& server, net::ConnId conn_id,
                                          const std::shared_ptr<const net::Request>& head);
net::EventResult OnBodyHandler(net::HttpServer& server, net::ConnId conn_id, const char* data, size_t length);
net::EventResult OnCloseHandler(net::HttpServer& server, net::ConnId conn_id);

// Removes request-body files left behind by an earlier worker.
void SweepUploadFolder();

}  // namespace kovra
