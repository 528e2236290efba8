// What the road's first steps found for a request when its head was complete, kept on the request
// until its message is complete, when the road acts on it.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace kovra {

struct VirtualHostConfig;

// The outcome of stat on a physical path: error 0 with info, or the errno of the failure.
struct PathStatus {
  int error = 0;
  struct stat info {};
};

struct RoadStart {
  // The status page that answers the request before its hooks (505, 400, 414); 0: none.
  int16_t refusal = 0;
  bool refusal_closes = false;  // the answer ends the connection (505)
  // The path record points at the request's path buffers (with what the steps copied in) from the
  // start of the road on; false when a refusal came before the path buffers were reached.
  bool paths_ready = false;
  bool method_allowed = false;  // GET, HEAD or POST; others get 501 after the hooks
  const VirtualHostConfig* site = nullptr;  // chosen by the head's host; nullptr = none (see RequestData::Site)
  PathStatus file_status;  // of the physical path (default document resolved) at the head
};

}  // namespace kovra
