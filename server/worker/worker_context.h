// The worker's own state: built once by RunWorker on the worker's main thread before any server
// starts, and only read afterwards, so every thread reads it without a lock. Each connection's
// context points at it from its accept on.
#pragma once

#include <memory>
#include <vector>

#include "server/net/http_server.h"
#include "server/worker/handler_mappings.h"
#include "server/worker/virtual_hosts.h"

namespace kovra {

struct WorkerContext {
  std::unique_ptr<net::HttpServerListener> events;  // every server's event handlers; outlives them
  std::vector<ServerEntry> servers;                 // creation order
  std::vector<HandlerMapping> handler_mappings;  // in the order of reg_ext
};

}  // namespace kovra
