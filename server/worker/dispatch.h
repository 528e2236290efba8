// What answers a prepared request: a plug-in for a mapped extension, or the static road (directory
// redirect and listing, 404/403, validators and 304, gzip copy, whole file, range, large file).
#pragma once

#include "server/worker/road_start.h"

namespace kovra {

struct RequestData;

// prepared, when given, is the status of the record's file path taken while the request was
// prepared, with nothing run in between that could have changed the path; dispatch then does not
// take it again.
void DispatchRequest(RequestData& request, const PathStatus* prepared = nullptr);

}  // namespace kovra
