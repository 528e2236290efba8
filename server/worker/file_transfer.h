// The static file answer and the windowed transfer of large files and ranges.
//
// A whole file below kSendBlockLimit goes out with its head in one send-file. Larger files and every
// range are sent window by window (at most kSendBlockLimit bytes each): the next window is queued
// when the send-completion event has counted the current one as sent, so about one window per
// connection waits in the send queue. The file's size is checked before each window: a file that
// shrank ends the connection, never the worker. A file that is found shorter than its status before
// any byte of its answer went out is answered with 500 instead. The transfer owns the file: each
// window but the last goes out on a second descriptor of it, the last on the file's own.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "server/http/file_content_cache.h"
#include "server/net/http_server.h"

namespace kovra {

struct ConnectionContext;
struct RequestData;

// The bytes of a static answer: an open file, or the whole file in memory (no file) as the content
// cache holds it, validators included.
struct StaticSource {
  platform::UniqueFd file;
  std::shared_ptr<const CachedFile> content;
};

// Answers a GET/HEAD/POST for the regular file at file_path, whose status is info. A source in
// memory is only given for a request without a Range header.
void SendStaticFile(RequestData& request, const std::string& file_path, StaticSource source,
                    const struct stat& info);

// Starts sending bytes first..last of file (taken over) on the connection, after a head that has
// been queued.
void StartTransfer(ConnectionContext& context, platform::UniqueFd file, int64_t first, int64_t last);

// Queues the next window of the connection's transfer as one send-file of at most kSendBlockLimit
// bytes, after checking that the file still holds it.
void QueueNextWindow(ConnectionContext& context);

// The send-completion event: send hooks, then the window count-down.
net::EventResult OnSendHandler(net::HttpServer& server, net::ConnId conn_id, const char* data, size_t length);

}  // namespace kovra
