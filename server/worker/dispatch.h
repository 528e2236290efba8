// What answers a prepared request: a plug-in for a mapped extension, or the static road (directory
// redirect and listing, 404/403, validators and 304, gzip copy, whole file, range, large file).
#pragma once

#include <sys/stat.h>

#include "server/net/http_server.h"

namespace kovra {

struct ConnectionContext;

// The outcome of stat on a physical path: error 0 with info, or the errno of the failure.
struct PathStatus {
  int error = 0;
  struct stat info {};
};

// prepared, when given, is the status of the record's file path taken while the request was
// prepared, with nothing run in between that could have changed the path; dispatch then does not
// take it again.
void DispatchRequest(net::HttpServer& server, net::ConnId conn_id, ConnectionContext& context,
                     const PathStatus* prepared = nullptr);

}  // namespace kovra
